#pragma once
// The process's asynchronous runtime: an io_context driven by N worker
// threads, a second one driven by a thread of its own for accepting
// connections, and a separate blocking pool for work that may block.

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

// Blocking jobs reach the runtime's tasks only by resuming them through
// run_blocking and by the async primitives (AsyncMutex, BoundedQueue), which
// keep clear of the io_context while shutdown drops its tasks; a job that
// posts to the io_context itself could race with that. For the same reason a
// task's destructor must not wait for a blocking job.
class Runtime {
public:
    // Starts `workers` threads (at least 1) running the io_context. Fails
    // with the system's description when a thread cannot be started.
    static Result<std::unique_ptr<Runtime>> build(std::size_t workers, std::size_t max_blocking_threads = 512);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io();
    // Run by one thread of its own, for accepting connections only: what the
    // accepting allocates and keeps (asio keeps a record per descriptor it
    // has ever watched, for reuse) then lies together in that thread's heap,
    // instead of scattered between the buffers of connections, whose pages
    // it would keep resident after a burst of connections has closed.
    asio::io_context& accept_io();
    BlockingPool& blocking() { return *blocking_; }

    // Runs `body` on the runtime's workers and blocks the calling thread
    // until it completes. An exception escaping `body` becomes an error
    // value. Not to be called from a worker.
    Result<void> block_on(std::function<asio::awaitable<Result<void>>()> body);

    // Stops both io_contexts and joins their threads; drops the blocking jobs
    // that have not started; then drops every pending task without resuming
    // it (its frame is destroyed, releasing what it owns); then waits for the
    // running blocking jobs. Idempotent; the destructor calls it. Call it
    // from outside the runtime.
    void shutdown();

private:
    explicit Runtime(std::size_t max_blocking_threads);
    struct Context;
    struct Workers;
    // Declared before the pool: the context is destroyed last, after the
    // jobs that may still resume its coroutines.
    std::unique_ptr<Context> io_;
    std::unique_ptr<Context> accept_io_;
    std::unique_ptr<BlockingPool> blocking_;
    std::unique_ptr<Workers> workers_;
};

}  // namespace tw
