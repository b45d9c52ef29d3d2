// Runs the command that the command line chose.

#include <type_traits>

#include "base/runtime.hpp"
#include "startup/checks.hpp"
#include "startup/cli.hpp"
#include "startup/serve.hpp"
#include "startup/setup.hpp"
#include "startup/tls.hpp"

namespace tw {

boost::asio::awaitable<Result<void>> run_command(Runtime& runtime, Command command) {
    if (auto* setup = std::get_if<SetupCommand>(&command))
        co_return co_await setup_community(runtime, setup->config, setup->name, setup->issuer);
    if (std::holds_alternative<StageUpdateCommand>(command))
        co_return fail("Staging updates is not available in this version of the server");
    if (auto* serve_command = std::get_if<ServeCommand>(&command))
        co_return co_await serve(runtime, std::move(*serve_command));
    if (auto* check = std::get_if<CheckStoreCommand>(&command)) co_return check_store(check->config);
    auto& tls = std::get<CheckTlsCommand>(command);
    co_return co_await check_tls(runtime, std::move(tls.cert), std::move(tls.key));
}

}  // namespace tw
