/*
 * Ties each open connection to the server's count and shutdown. A slot registers on construction,
 * on_shutdown supplies its callbacks, and release withdraws both.
 */
#include "edge/connection_gate.hpp"

#include "edge/http_server.hpp"

namespace tw {

OpenConnectionSlot::OpenConnectionSlot(std::shared_ptr<ConnectionCounter> counter)
    : counter_(std::move(counter)), winding_(std::make_shared<ConnectionWinding>()) {
    std::lock_guard lock(counter_->mutex);
    ++counter_->open;
    counter_->windings.insert(winding_);
    // A connection opened during shutdown inherits the due steps; they run once on_shutdown
    // supplies an executor.
    winding_->drain_due = counter_->stopping;
    winding_->force_due = counter_->forcing;
}

void OpenConnectionSlot::on_shutdown(boost::asio::any_io_executor executor, std::function<void()> drain,
                                     std::function<void()> force_close) {
    if (!winding_) return;
    std::lock_guard lock(winding_->mutex);
    winding_->executor = std::move(executor);
    winding_->drain = std::move(drain);
    winding_->force_close = std::move(force_close);
    // A new owner has its own callbacks, so steps already run for the last one must run again.
    winding_->drained = false;
    winding_->forced = false;
    if (winding_->drain_due || winding_->force_due) winding_->schedule_locked(winding_);
}

void OpenConnectionSlot::release() {
    if (!counter_) return;
    auto counter = std::move(counter_);
    auto winding = std::move(winding_);
    {
        std::lock_guard lock(winding->mutex);
        // Steps already posted see this and do nothing.
        winding->open = false;
        winding->drain = nullptr;
        winding->force_close = nullptr;
    }
    std::function<void()> wake;
    {
        std::lock_guard lock(counter->mutex);
        --counter->open;
        counter->windings.erase(winding);
        wake = std::move(counter->wake);
        counter->wake = nullptr;
    }
    // Called after unlocking, so that wake may lock the counter itself.
    if (wake) wake();
}

}  // namespace tw
