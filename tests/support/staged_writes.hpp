#pragma once
// The store's writer run by hand on the test's thread: what is staged is
// claimed, written in one group and answered as the server's writer does,
// without a runtime; and the store filled through the paths the server
// uses.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/later.hpp"
#include "messaging/room_events.hpp"
#include "server/state.hpp"
#include "server/store_writer.hpp"
#include "store/store.hpp"

namespace twtest {

// Store level: writes every staged write and takes them back in staging
// order, installed when durable.
inline tw::StagedWrites write_all_staged(tw::Store& store) {
    tw::StagedWrites taken;
    for (auto group = store.claim_staged(true); !group.empty(); group = store.claim_staged(true)) {
        tw::write_staged_group(store, group);
        while (auto decided = store.take_decided()) taken.push_back(std::move(decided));
    }
    return taken;
}

// Stages `change` alone and writes it: the error that failed it, or whether
// it wrote anything.
inline tw::Result<bool> commit_staged(tw::Store& store, tw::Result<std::optional<tw::DocumentChange>> change) {
    if (!change) return tw::fail(std::move(change.error()));
    if (!*change) return false;
    auto write = std::make_shared<tw::StagedWrite>(std::move(*change));
    store.stage(write);
    write_all_staged(store);
    if (write->outcome.load() != tw::StagedWrite::durable) return tw::fail(write->error);
    return true;
}

// Room events as the server stores them: staged after whatever is staged,
// written by the store's writer in one group and installed. The error that
// failed them, if any.
inline tw::Result<void> store_events(tw::Store& store, std::vector<tw::Json> events) {
    std::vector<std::shared_ptr<tw::StagedWrite>> writes;
    for (auto& event : events) {
        writes.push_back(std::make_shared<tw::StagedWrite>(std::move(event), false));
        store.stage(writes.back());
    }
    write_all_staged(store);
    for (const auto& write : writes)
        if (write->outcome.load() != tw::StagedWrite::durable) return tw::fail(write->error);
    return {};
}

inline tw::Result<void> store_event(tw::Store& store, tw::Json event) {
    std::vector<tw::Json> one;
    one.push_back(std::move(event));
    return store_events(store, std::move(one));
}

// Runs `edit` on the whole state of `working` (its long lists among its
// keys), then holds the lists beside the state again.
inline void edit_whole(tw::CommunityDocument& working, const std::function<void(tw::Json&)>& edit) {
    working.state = working.state_json();
    working.lists = {};
    edit(working.state);
    working.lists.take_from(working.state);
}

// The state as `edit` leaves it (edited whole, the long lists among its
// keys), committed as before the server serves (commit_change): whether
// anything changed, or the edit's refusal.
inline tw::Result<bool> commit_state(tw::Store& store, const std::function<tw::Result<void>(tw::Json&)>& edit) {
    tw::CommunityDocument next = store.document();
    next.state = next.state_json();
    next.lists = {};
    if (auto edited = edit(next.state); !edited) return tw::fail(std::move(edited.error()));
    return tw::commit_change(store, std::move(next));
}

// Server level: writes and answers until nothing is left staged.
inline void write_staged(tw::ServerState& state) {
    for (auto group = state.store.claim_staged(true); !group.empty(); group = state.store.claim_staged(true)) {
        tw::write_staged_group(state.store, group);
        tw::answer_decided_writes(state);
    }
    state.store_writer_wanted = false;
}

// The answer of work that staged a change, once written.
template <class T>
T settled(tw::ServerState& state, const tw::Later<T>& answer) {
    write_staged(state);
    auto value = answer.try_take();
    EXPECT_TRUE(value.has_value()) << "the staged change was not answered";
    return std::move(*value);
}

// The outcome a change staged by `stage` (which takes the answer) is
// answered with, once written.
template <class Stage>
tw::Result<bool> settled_change(tw::ServerState& state, Stage stage) {
    tw::Later<tw::Result<bool>> outcome;
    stage([outcome](tw::ServerState&, const tw::Result<bool>& decided) { outcome.give(decided); });
    return settled(state, outcome);
}

// An envelope as the socket door takes it: staged, then written by the
// writer. The event it became (or the stored event it repeats exactly), or
// its refusal.
inline tw::Result<tw::Json> accepted_envelope(tw::ServerState& state, std::string_view sender_id,
                                              std::string_view device_id, const tw::Json& envelope, tw::SystemTime now) {
    tw::EnvelopeAnswer answer{{}, tw::Json::object(), [](const tw::Error&) { return tw::Json::object(); }};
    auto staged = tw::stage_envelope(state, sender_id, device_id, envelope, now, std::move(answer));
    if (!staged) return tw::fail(std::move(staged.error()));
    if (*staged) return std::move(**staged);
    const tw::Json event = state.store.staged().back()->event;
    write_staged(state);
    if (tw::event_by_id(state.store, tw::id_of(event)) == nullptr) return tw::fail("The staged envelope was not written");
    return event;
}

}  // namespace twtest
