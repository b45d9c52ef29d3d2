// Runs the command that the command line chose.

#include <type_traits>

#include "base/runtime.hpp"
#include "startup/checks.hpp"
#include "startup/cli.hpp"
#include "startup/serve.hpp"
#include "startup/setup.hpp"
#include "startup/tls.hpp"
#include "update/stage.hpp"

namespace tw {

boost::asio::awaitable<Result<void>> run_command(Runtime& runtime, Command command) {
    if (auto* setup = std::get_if<SetupCommand>(&command))
        co_return co_await setup_community(runtime, setup->config, setup->name, setup->issuer);
    if (auto* stage = std::get_if<StageUpdateCommand>(&command)) {
        // Named, not a temporary inside the co_await: g++ 12 destroys such a
        // temporary argument twice.
        StageRequest request{std::move(stage->manifest_url), std::move(stage->key), std::move(stage->target),
                             stage->minimum_sequence, std::move(stage->destination)};
        co_return co_await stage_update(runtime, std::move(request));
    }
    if (auto* serve_command = std::get_if<ServeCommand>(&command))
        co_return co_await serve(runtime, std::move(*serve_command));
    if (auto* check = std::get_if<CheckStoreCommand>(&command)) co_return check_store(check->config);
    auto& tls = std::get<CheckTlsCommand>(command);
    co_return co_await check_tls(runtime, std::move(tls.cert), std::move(tls.key));
}

}  // namespace tw
