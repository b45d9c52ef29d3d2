#include "store/store.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "store/rows.hpp"

namespace tw {

namespace {

bool writes_rows(const StagedWrite& write) {
    return !write.repeat && (write.is_event() || write.change) &&
           write.outcome.load(std::memory_order_acquire) == StagedWrite::undecided;
}

// The undecided writes of a staged group in one transaction, in their
// order; the changes' audit rows and state row once, after the last.
Result<void> write_group(sql::Connection& connection, std::span<const std::uint8_t> key, const StagedWrites& group,
                         StateRowScratch& scratch) {
    if (std::none_of(group.begin(), group.end(), [](const auto& write) { return writes_rows(*write); })) return {};
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return fail(std::move(transaction.error()));
    const DocumentChange* first = nullptr;
    const DocumentChange* last = nullptr;
    bool state_changed = false;
    for (const auto& write : group) {
        if (!writes_rows(*write)) continue;
        if (write->is_event()) {
            if (auto inserted = insert_event_row(connection, key, write->event, &write->ordinal); !inserted)
                return inserted;
            continue;
        }
        const DocumentChange& change = *write->change;
        for (const auto& room_id : change.removed_rooms)
            if (auto marked = mark_room_removed(connection, room_id); !marked) return marked;
        if (first == nullptr) first = &change;
        last = &change;
        state_changed = state_changed || change.state_changed;
    }
    if (last != nullptr) {
        // Each change was made on the one before, the first on what the rows
        // hold: the first's log before and the last's after are the change.
        if (auto written = persist_audit(connection, key, first->audit_before, last->audit); !written)
            return written;
        if (state_changed)
            if (auto written =
                    write_state_row(connection, key, last->state, kUpdateState, last->lists, last->list_texts, &scratch);
                !written)
                return written;
    }
    return transaction->commit();
}

bool removes_rooms(const StagedWrite& write) { return write.change && !write.change->removed_rooms.empty(); }

}  // namespace

// Publishes the outcome of the group's undecided writes, under the claims'
// mutex: a failure is recorded for the claims first, so a group claimed
// after it fails whatever was staged before the failed writes are taken; a
// durable removal keeps the purge away until it is installed.
void decide_group(Store& store, const StagedWrites& group, const Result<void>& written) {
    std::lock_guard claims(store.claims_->mutex);
    if (!written) store.claims_->failure = written.error();
    for (const auto& write : group) {
        if (write->outcome.load(std::memory_order_acquire) != StagedWrite::undecided) continue;
        if (!written) write->error = written.error();
        if (written && removes_rooms(*write)) ++store.claims_->uninstalled_removals;
        write->outcome.store(written ? StagedWrite::durable : StagedWrite::failed, std::memory_order_release);
    }
}

void write_staged_group(Store& store, const StagedWrites& group) {
    auto writing = store.write_lock();
    // The purges first, each in a transaction of its own: a failed one fails
    // nothing else, and the rows this group's removals mark are left for
    // when they are installed. Their outcomes are published with the group's.
    for (const auto& write : group)
        if (write->purge_limit > 0 && write->outcome.load(std::memory_order_acquire) == StagedWrite::undecided)
            write->purged = purge_unneeded_rows(store, write->purge_limit);
    decide_group(store, group, write_group(store.connection_, store.key_, group, store.row_scratch_));
}

bool Store::stage(std::shared_ptr<StagedWrite> write) {
    if (write->change) {
        // The head's answers move from the head before this change to it.
        head_membership_.follow(membership_, head_whole_state(), write->change->whole_state(),
                                unchanged_lists(head_lists(), write->change->lists));
        write->state_keeper = std::make_shared<Json>();
        head_ = write;
        publish_head();
    }
    staged_.push_back(write);
    std::lock_guard lock(claims_->mutex);
    claims_->unclaimed.push_back(std::move(write));
    return !std::exchange(claims_->writer_running, true);
}

StagedWrites Store::claim_staged(bool stop_when_empty) {
    std::lock_guard lock(claims_->mutex);
    StagedWrites group;
    auto& unclaimed = claims_->unclaimed;
    // Room events staged before the first change are a group of their own:
    // they count on nothing after them, and their short transaction is
    // durable (and answered) without waiting for the change's state row.
    // The change leads the next group, with whatever was staged after it.
    auto end = unclaimed.end();
    if (!claims_->failure) {
        bool events_first = false;
        for (auto write = unclaimed.begin(); write != unclaimed.end(); ++write) {
            if ((*write)->change) {
                if (events_first) end = write;
                break;
            }
            events_first = events_first || writes_rows(**write);
        }
    }
    // One failed already (with an earlier group, when it was taken) is
    // claimed too: it writes nothing, and its group's answer pass answers it.
    for (auto write = unclaimed.begin(); write != end; ++write) {
        if (claims_->failure && (*write)->outcome.load(std::memory_order_acquire) == StagedWrite::undecided) {
            (*write)->error = *claims_->failure;
            (*write)->outcome.store(StagedWrite::failed, std::memory_order_release);
        }
        (*write)->claimed = true;
        group.push_back(std::move(*write));
    }
    unclaimed.erase(unclaimed.begin(), end);
    if (group.empty() && stop_when_empty) claims_->writer_running = false;
    return group;
}

void Store::fail_what_counted_on(const StagedWrite& failed) {
    {
        // A claimed undecided write belongs to a group being written, which
        // was claimed after this failure was recorded and fails it.
        std::lock_guard lock(claims_->mutex);
        for (const auto& later : staged_) {
            if (later->claimed || later->outcome.load(std::memory_order_acquire) != StagedWrite::undecided) continue;
            later->error = failed.error;
            later->outcome.store(StagedWrite::failed, std::memory_order_release);
        }
        claims_->failure.reset();
    }
    // Whatever is staged from now on counts without the failed writes: on
    // the committed document.
    head_.reset();
    head_membership_.clear();
    publish_head();
    writes_failed_behind_ = staged_.size() - 1;
}

std::shared_ptr<StagedWrite> Store::take_decided() {
    if (staged_.empty()) return nullptr;
    auto first = staged_.front();
    const int outcome = first->outcome.load(std::memory_order_acquire);
    if (outcome == StagedWrite::undecided) return nullptr;
    // Staged behind a failure when it was taken, and failed with it: what
    // was staged since then counts on the committed document and stays.
    const bool failed_behind = writes_failed_behind_ > 0;
    if (failed_behind) --writes_failed_behind_;
    if (outcome == StagedWrite::failed) {
        if (!failed_behind) fail_what_counted_on(*first);
    } else if (first->is_event()) {
        if (!first->repeat) install_event(first->event, first->ordinal);
    } else if (first->change) {
        const bool removal = removes_rooms(*first);
        // The change's keeper goes on keeping its state, now the committed
        // one: a value the head shelf gave while it was the head still
        // names the head when nothing was staged after it.
        install_change(std::move(*first->change), first->state_keeper);
        first->change.reset();
        if (head_ == first) {
            head_.reset();
            head_membership_.clear();
            publish_head();
        }
        if (removal) {
            std::lock_guard lock(claims_->mutex);
            --claims_->uninstalled_removals;
        }
    }
    staged_.pop_front();
    return first;
}

}  // namespace tw
