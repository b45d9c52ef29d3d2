#pragma once
// The store's writer run by hand on the test's thread: what is staged is
// claimed, written in one group and answered as the server's writer does,
// without a runtime.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "base/later.hpp"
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

}  // namespace twtest
