#pragma once
// The server's gate over its open connections: how many are open, and how a
// shutdown reaches each of them, first to drain it and, once the grace
// period ends, to close it. Every open connection holds an
// OpenConnectionSlot (edge/http_server.hpp) here.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace tw {

// How the server winds one open connection down; see
// OpenConnectionSlot::on_shutdown. A step is due once the server has asked
// for it, and runs once per owner of the connection.
struct ConnectionWinding {
    std::mutex mutex;
    bool open = true;
    boost::asio::any_io_executor executor;
    std::function<void()> drain;
    std::function<void()> force_close;
    bool drain_due = false;
    bool drained = false;
    bool force_due = false;
    bool forced = false;

    // Called with `mutex` held: runs the due steps on the connection's own
    // executor.
    void schedule_locked(const std::shared_ptr<ConnectionWinding>& self) {
        if (!executor) return;
        boost::asio::post(executor, [self] {
            std::lock_guard lock(self->mutex);
            if (!self->open) return;
            if (self->drain_due && !self->drained) {
                self->drained = true;
                if (self->drain) self->drain();
            }
            if (self->force_due && !self->forced) {
                self->forced = true;
                if (self->force_close) self->force_close();
            }
        });
    }
};

// The server's gate: every open connection, taken-over ones included, holds
// a slot here. `wake` is set by the listener while it waits for a slot to
// be released (at the cap, or for the last one at shutdown); the next
// release calls it once.
struct ConnectionCounter {
    std::mutex mutex;
    std::size_t open = 0;
    std::set<std::shared_ptr<ConnectionWinding>> windings;
    bool stopping = false;
    bool forcing = false;
    std::function<void()> wake;

    // Marks a step due on every open connection and runs it there; false
    // when it was due already.
    bool wind_down(bool force) {
        std::vector<std::shared_ptr<ConnectionWinding>> all;
        {
            std::lock_guard lock(mutex);
            bool& due = force ? forcing : stopping;
            if (due) return false;
            due = true;
            all.assign(windings.begin(), windings.end());
        }
        for (auto& w : all) {
            std::lock_guard lock(w->mutex);
            (force ? w->force_due : w->drain_due) = true;
            w->schedule_locked(w);
        }
        return true;
    }
};

}  // namespace tw
