#pragma once
// The pool of threads for work that blocks (SQLite, file I/O, password
// hashing, image conversion, outbound HTTP), kept off the runtime's workers.
// Threads start on demand when every thread is busy, up to a maximum, and end
// after idling. No exception thrown by a job leaves the pool.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace tw {

namespace asio = boost::asio;

namespace detail {
class WakeGate;
}

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    static constexpr std::size_t kDefaultMaxThreads = 512;
    static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

    explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                          std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`, fire and forget; an exception it throws is swallowed.
    // False once the pool has shut down: the job is destroyed without running.
    bool post(Job job);

    // Refuses later posts and drops the queued jobs unrun; running jobs go
    // on. Idempotent.
    void close();

    // Closes the pool, waits for the running jobs to end and joins every
    // thread. Idempotent; not to be called from a job.
    void shutdown();

    // What this pool's threads pass when they wake a task; the runtime's
    // shutdown closes it while it drops the tasks.
    detail::WakeGate& wake_gate();

    // Threads alive now, busy or idle.
    std::size_t thread_count() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// An exception caught at a task or job boundary, as an error value.
Error exception_to_error(std::exception_ptr error);

namespace detail {

template <class R>
struct BlockingOutcome {
    using type = Result<R>;
};
template <class U>
struct BlockingOutcome<Result<U>> {
    using type = Result<U>;
};
template <class F>
using blocking_outcome_t = typename BlockingOutcome<std::remove_cvref_t<std::invoke_result_t<F&>>>::type;

template <class Out, class F>
Out invoke_blocking(F& fn) {
    using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
    try {
        if constexpr (std::is_same_v<R, Out>) {
            return fn();
        } else if constexpr (std::is_void_v<R>) {
            fn();
            return Out();
        } else {
            return Out(std::in_place, fn());
        }
    } catch (...) {
        return std::unexpected(exception_to_error(std::current_exception()));
    }
}

// The executor, keeping its context from running out of work while a
// blocking job is under way for one of its coroutines.
asio::any_io_executor track_work(const asio::any_io_executor& executor);

// Posts `resume` to `executor` from a pool thread, then lets go of the work.
void resume_on(asio::any_io_executor executor, std::move_only_function<void()> resume);

}  // namespace detail

// Runs `fn` in the pool and resumes the awaiting coroutine on its own
// executor with the outcome: `fn`'s value as a Result (a `fn` that already
// returns a Result gives that Result). An exception thrown by `fn` comes back
// as an error value, never as an exception. When the pool drops the job
// unrun (it was queued when the pool closed, or posted after), the awaiting
// coroutine is dropped without resuming, as at runtime shutdown.
//
// Build the job as a named local and move it in: GCC 12 destroys a lambda
// temporary that captures by value twice when it is written inside the
// co_await expression itself.
template <class F>
asio::awaitable<detail::blocking_outcome_t<F>> run_blocking(BlockingPool& pool, F fn) {
    using Out = detail::blocking_outcome_t<F>;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
        [&pool](auto handler, F job) {
            auto executor = detail::track_work(asio::get_associated_executor(handler));
            pool.post([handler = std::move(handler), job = std::move(job),
                       executor = std::move(executor)]() mutable {
                Out out = detail::invoke_blocking<Out>(job);
                detail::resume_on(std::move(executor),
                                  [handler = std::move(handler), out = std::move(out)]() mutable {
                                      std::move(handler)(std::move(out));
                                  });
            });
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace tw
