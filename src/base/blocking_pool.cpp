#include "base/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "base/log.hpp"
#include "base/wait_list.hpp"

namespace tw {

struct BlockingPool::State {
    std::size_t max_threads;
    std::chrono::milliseconds keep_alive;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    std::list<std::thread> threads;
    // Threads that ended after idling, joined by the next post or shutdown.
    std::list<std::thread> exited;
    std::size_t idle = 0;
    // Wake-ups sent to idle threads and not yet taken by one.
    std::size_t notified = 0;
    bool stopping = false;
    detail::WakeGate wake_gate;

    void spawn_locked();
    void work(std::list<std::thread>::iterator self);
};

namespace {

void join_all(std::list<std::thread>& threads) {
    for (auto& thread : threads) thread.join();
}

}  // namespace

void BlockingPool::State::spawn_locked() {
    auto self = threads.emplace(threads.end());
    try {
        // The new thread waits for the mutex we hold, so it cannot look at
        // its entry before the entry holds it.
        *self = std::thread([this, self] { work(self); });
    } catch (...) {
        threads.erase(self);
        throw;
    }
}

void BlockingPool::State::work(std::list<std::thread>::iterator self) {
    wake_gate.adopt_thread();
    std::unique_lock lock(mutex);
    for (;;) {
        if (!queue.empty()) {
            {
                Job job = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                try {
                    job();
                } catch (...) {
                    // A failing job must not end the process.
                    log_failure("blocking job", std::current_exception());
                }
                // Destroyed before the lock is taken again: its destructor may post.
            }
            lock.lock();
            continue;
        }
        if (stopping) return;

        ++idle;
        const auto deadline = std::chrono::steady_clock::now() + keep_alive;
        bool expired = false;
        for (;;) {
            const bool timed_out = wake.wait_until(lock, deadline) == std::cv_status::timeout;
            if (notified > 0) {
                --notified;
                break;
            }
            if (stopping) break;
            if (timed_out) {
                expired = true;
                break;
            }
        }
        --idle;
        if (expired) {
            exited.splice(exited.end(), threads, self);
            return;
        }
    }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_unique<State>()) {
    state_->max_threads = std::max<std::size_t>(max_threads, 1);
    state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(Job job) {
    State& s = *state_;
    std::list<std::thread> finished;
    Job refused;
    bool wake_one = false;
    {
        std::unique_lock lock(s.mutex);
        if (s.stopping) {
            refused = std::move(job);
        } else {
            finished.splice(finished.end(), s.exited);
            s.queue.push_back(std::move(job));
            if (s.idle > s.notified) {
                ++s.notified;
                wake_one = true;
            } else if (s.threads.size() < s.max_threads) {
                try {
                    s.spawn_locked();
                } catch (const std::system_error& e) {
                    log_failure("blocking pool", std::string_view(e.what()));
                    // With a thread still alive, it takes the job when free.
                    if (s.threads.empty()) {
                        refused = std::move(s.queue.back());
                        s.queue.pop_back();
                    }
                }
            }
        }
    }
    // Woken with the mutex free: the thread woken does not wait for it, and
    // a waker that loses its processor to it holds nobody up.
    if (wake_one) s.wake.notify_one();
    join_all(finished);
    // `refused` is destroyed here, outside the lock: its destructor may post.
    return !refused;
}

void BlockingPool::close() {
    State& s = *state_;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        dropped.swap(s.queue);
        s.wake.notify_all();
    }
    // Destroyed outside the lock: a dropped job's destructor may post.
}

void BlockingPool::shutdown() {
    close();
    State& s = *state_;
    // No thread leaves the list on its own once the pool is closed.
    std::list<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        threads.splice(threads.end(), s.threads);
        threads.splice(threads.end(), s.exited);
    }
    join_all(threads);
}

detail::WakeGate& BlockingPool::wake_gate() { return state_->wake_gate; }

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

Error exception_to_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::move(Error("Unexpected internal failure").caused_by(e.what()));
    } catch (...) {
        return Error("Unexpected internal failure");
    }
}

namespace detail {

asio::any_io_executor track_work(const asio::any_io_executor& executor) {
    return asio::prefer(executor, asio::execution::outstanding_work.tracked);
}

void resume_on(asio::any_io_executor executor, std::move_only_function<void()> resume) {
    WakeGuard wake;
    asio::post(executor, std::move(resume));
    executor = asio::any_io_executor();
}

}  // namespace detail

}  // namespace tw
