#pragma once
// The process's asynchronous runtime: an io_context driven by N worker
// threads, plus a separate blocking pool for work that may block.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.hpp"
#include "base/error.hpp"

namespace tw {

namespace asio = boost::asio;

inline constexpr const char* kWorkerThreadsVariable = "TESSELLWIND_WORKER_THREADS";

// The value of the worker-count variable: a decimal integer above 0, one
// leading "+" allowed. The error names the variable and the value.
Result<std::size_t> parse_worker_count(std::string_view value);

// The worker count: the variable when set (validated as above), else the
// logical processor count, at least 1.
Result<std::size_t> worker_count_from_environment();

class Runtime {
public:
    // Starts `workers` threads running the io_context. Fails with the
    // system's description when a thread cannot be started.
    static Result<std::unique_ptr<Runtime>> build(std::size_t workers, std::size_t max_blocking_threads = 512);
    ~Runtime();

    asio::io_context& io() { return io_; }
    BlockingPool& blocking() { return *blocking_; }

    // Runs `body` on the runtime and blocks the calling thread until it
    // completes. An exception escaping `body` becomes an error value.
    Result<void> block_on(std::function<asio::awaitable<Result<void>>()> body);

    // Stops the io_context (pending tasks are dropped without resuming),
    // joins the workers, then waits for running blocking jobs and drops
    // queued ones. Idempotent; the destructor calls it.
    void shutdown();

private:
    Runtime(std::size_t max_blocking_threads);
    asio::io_context io_;
    std::unique_ptr<BlockingPool> blocking_;
    struct Workers;
    std::unique_ptr<Workers> workers_;
};

}  // namespace tw
