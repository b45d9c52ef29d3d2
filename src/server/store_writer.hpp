#pragma once
// The store's one writer while the server runs. A holder of the
// `server_state` lock checks a write against the staged head and stages it
// (room events, changes of the document beside them, purges of removed
// rooms' rows); the writer commits
// the staged writes in groups, one transaction each, on the blocking pool
// with the lock released, writing the next groups while the last is
// answered; each write is then installed and answered under the lock, in
// staging order, in passes of a bounded number, each behind the writers of
// the connections the last one reached. A failed group fails everything
// staged after it and installs nothing. Nothing is answered before it is
// durable.
//
// Public API
//   AnswerPass            what one pass of answers reached
//   StagedAnswer          a staged write with its answer
//   stage_change          stages a prepared change and answers it once decided
//   stage_row_purge       stages a purge of removed rooms' rows
//   answer_decided_writes installs and answers what the writer decided
//   start_store_writer    the writer, started by a release of the lock

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "server/outbound.hpp"
#include "server/state.hpp"
#include "store/store.hpp"

namespace tw {

struct ServerContext;

// What one pass of answers gathers: the queues it reached, for the next
// pass to wait for their writers, and the rooms whose viewers it has
// already counted among them.
struct AnswerPass {
    ReachedQueues reached;
    std::vector<std::string> rooms;

    // Where a push to the viewers of `room_id` adds the queues it reaches:
    // `reached` for the first push to the room in the pass, none after (the
    // viewers of a room are the same for each of its events in a pass, as
    // long as no change is answered between them).
    ReachedQueues* first_push_to(std::string_view room_id);
    // A change answered: the viewers of any room may differ from now on.
    void viewers_may_change() { rooms.clear(); }
};

// A staged write and whom it answers.
struct StagedAnswer : StagedWrite {
    using StagedWrite::StagedWrite;
    // Under the lock, in staging order, once the write is decided: after its
    // install when it is durable. Adds the queues it reaches to `pass`.
    virtual void answer(ServerState& state, AnswerPass& pass) = 0;
};

// How a staged change is answered: true when it wrote something, false when
// it changed nothing, or the error that failed it (its own or its group's).
// Runs under the lock; the effects of a change (pushes, the snapshot flag,
// ending connections) belong here, after its install.
using ChangeAnswer = std::move_only_function<void(ServerState& state, const Result<bool>& outcome)>;

// Stages a change prepared on the head (store/metadata_edit.hpp) and
// answers it once decided. A preparation that failed is answered at once
// with its error; one that changes nothing at once with false while nothing
// is staged, else once everything staged before it is decided (its checks
// counted on that), with false or that failure. The caller holds the lock.
void stage_change(ServerState& state, Result<std::optional<DocumentChange>> prepared, ChangeAnswer answer);

// Stages a purge of up to `limit` rows of removed rooms (see StagedWrite),
// which the writer makes with the group it falls in; a failure of the purge
// itself is reported on standard error once its group is answered. The
// caller holds the lock.
void stage_row_purge(ServerState& state, std::size_t limit);

// Takes the decided staged writes in staging order, installs the durable
// ones and answers each: a bounded number in one pass, the queues they
// reached added to `pass`; true when it stopped at the bound, and more may
// be decided. The caller holds the lock.
bool answer_decided_writes(ServerState& state, AnswerPass& pass);

// The same, pass after pass, until nothing decided is left. The caller
// holds the lock.
void answer_decided_writes(ServerState& state);

// Starts the writer of staged groups, as a release of the lock does when a
// write was staged while none ran: it writes group after group, each in one
// transaction without the lock, the next one while the last is answered
// under the lock; it ends when nothing is left staged. The caller holds the
// lock, under which the first group is claimed; the writer's waits for it
// run on `executor`. Returns the hand-off of that group to the blocking
// pool, for the caller to make once it has let the lock go.
std::move_only_function<void()> start_store_writer(const std::shared_ptr<ServerContext>& context, ServerState& state,
                                                   const boost::asio::any_io_executor& executor);

}  // namespace tw
