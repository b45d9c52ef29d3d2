#include "base/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "base/wait_list.hpp"

namespace tw {

namespace {

// The value as it may appear in a message: bytes outside printable ASCII are
// shown as \xNN.
std::string printable(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

void run_worker(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            // A handler that throws must not end the process; keep serving.
            log_failure("runtime worker", std::current_exception());
        }
    }
}

}  // namespace

Result<std::size_t> parse_worker_count(std::string_view value) {
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::size_t count = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, count);
    if (digits.empty() || ec != std::errc() || stop != end || count == 0) {
        return fail(std::string(kWorkerThreadsVariable) + " must be a whole number greater than 0, not \"" +
                    printable(value) + "\"");
    }
    return count;
}

// asio drops a context's pending handlers only from its shutdown, which
// io_context keeps to itself.
struct Runtime::Context : asio::io_context {
    using asio::io_context::shutdown;
};

struct Runtime::Workers {
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work;
    // The accept thread is the last one.
    std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t max_blocking_threads)
    : io_(std::make_unique<Context>()),
      accept_io_(std::make_unique<Context>()),
      blocking_(std::make_unique<BlockingPool>(max_blocking_threads)),
      workers_(std::make_unique<Workers>()) {
    workers_->work.emplace(io_->get_executor());
    workers_->accept_work.emplace(accept_io_->get_executor());
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers, std::size_t max_blocking_threads) {
    try {
        std::unique_ptr<Runtime> runtime(new Runtime(max_blocking_threads));
        workers = std::max<std::size_t>(workers, 1);
        runtime->workers_->threads.reserve(workers + 1);
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->workers_->threads.emplace_back([io = runtime->io_.get()] { run_worker(*io); });
        }
        runtime->workers_->threads.emplace_back([io = runtime->accept_io_.get()] { run_worker(*io); });
        return runtime;
    } catch (const std::system_error& e) {
        return fail("Failed building the Runtime: " + system_error_text(e.code().value()));
    } catch (const boost::system::system_error& e) {
        return fail("Failed building the Runtime: " + system_error_text(e.code().value()));
    }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return *io_; }

asio::io_context& Runtime::accept_io() { return *accept_io_; }

Result<void> Runtime::block_on(std::function<asio::awaitable<Result<void>>()> body) {
    // A shut-down context would hold the body forever without running it.
    if (!workers_->work) return fail("The runtime is shut down");
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto outcome = done->get_future();
    asio::co_spawn(
        *io_, [body = std::move(body)]() { return body(); },
        [done](std::exception_ptr error, Result<void> result) {
            if (error) result = std::unexpected(exception_to_error(error));
            done->set_value(std::move(result));
        });
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        // The runtime was shut down under the body, which was dropped.
        return fail("The runtime stopped before the command finished");
    }
}

void Runtime::shutdown() {
    if (workers_->threads.empty() && !workers_->work) return;
    workers_->work.reset();
    workers_->accept_work.reset();
    io_->stop();
    accept_io_->stop();
    for (auto& thread : workers_->threads) thread.join();
    workers_->threads.clear();
    // Jobs not yet started are dropped now, so none starts while the tasks
    // are being dropped.
    blocking_->close();
    {
        // The workers are gone; running blocking jobs that resume a task or
        // wake a waiter wait at the pool's gate until the dropping is over.
        detail::DropTasksGuard gate(blocking_->wake_gate());
        accept_io_->shutdown();
        io_->shutdown();
    }
    blocking_->shutdown();
    // What the finished and the dropped jobs posted meanwhile; no other
    // thread is left to wake a task.
    accept_io_->shutdown();
    io_->shutdown();
}

}  // namespace tw
