/*
 * Admits or refuses a connection by running one attempt through a chain of checks under a single
 * lock: the account's attempt window, the server-wide window, then the open-connection counts.
 * Attempts are counted before the open counts are looked at, so one refused for too many open
 * connections still uses up both attempt budgets. An admitted connection gets a slot whose release
 * callback takes the same lock and lowers the counts again.
 */
#include "edge/connections.hpp"

namespace tw {

Result<ConnectionSlot> admit_connection(const std::shared_ptr<ConnectionAdmission>& admission, std::string_view key) {
    const SteadyTime now = admission->clock_.now();
    std::lock_guard lock(admission->mutex_);

    // Expired windows go first, so a full table regains room and a returning account starts
    // afresh. The clock was read before the lock, so another thread may have stored a later start;
    // such an entry is kept.
    std::erase_if(admission->attempts_by_key_, [now](const auto& entry) {
        return entry.second.window_start <= now && now - entry.second.window_start >= kAdmissionWindow;
    });

    auto it = admission->attempts_by_key_.find(key);
    if (it == admission->attempts_by_key_.end()) {
        if (admission->attempts_by_key_.size() >= kMaxAdmissionKeys) return fail("Connection admission busy");
        it = admission->attempts_by_key_.emplace(std::string(key), ConnectionAdmission::ConnectAttempts{now, 0}).first;
    }
    if (it->second.count >= kAccountConnectAttempts) return fail("Too many connection attempts");
    ++it->second.count;

    if (!admission->server_window_start_) {
        admission->server_window_start_ = now;
        admission->server_window_attempts_ = 0;
    }
    const SteadyTime start = *admission->server_window_start_;
    if (start <= now && now - start >= kAdmissionWindow) {
        admission->server_window_start_ = now;
        // The attempt that opens a new window is its first, hence 1: with a start at 0 s, an
        // attempt at 60 s resets the count.
        admission->server_window_attempts_ = 1;
    } else if (admission->server_window_attempts_ >= kServerConnectAttempts) {
        return fail("Too many connection attempts");
    } else {
        ++admission->server_window_attempts_;
    }

    if (admission->open_total_ >= kMaxOpenConnections) return fail("Too many connections");
    auto open = admission->open_by_key_.find(key);
    if (open != admission->open_by_key_.end() && open->second >= kMaxConnectionsPerAccount)
        return fail("Too many connections");
    if (open == admission->open_by_key_.end()) open = admission->open_by_key_.emplace(std::string(key), 0).first;
    // No refusal can follow, so both counts rise together, once per slot.
    ++open->second;
    ++admission->open_total_;
    return ConnectionSlot(ConnectionAdmission::ReturnSlot{admission, std::string(key)});
}

void ConnectionAdmission::ReturnSlot::operator()() const noexcept {
    std::lock_guard lock(admission->mutex_);
    if (admission->open_total_ > 0) --admission->open_total_;
    if (auto it = admission->open_by_key_.find(key); it != admission->open_by_key_.end()) {
        if (--it->second == 0) admission->open_by_key_.erase(it);
    }
}

}  // namespace tw
