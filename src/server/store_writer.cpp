#include "server/store_writer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/wait_list.hpp"
#include "server/context.hpp"

namespace tw {

namespace {

// A staged envelope gives a connection at most two messages (its push and,
// for its sender, the answer), a change about as few, all handed over when
// the pass lets the lock go. A group holds whatever was staged while the
// last one was written, a burst of several senders and more; answered at
// once it would fill the queue of a connection that reads as fast as it
// can. A pass fills at most a quarter of it, and the next waits its turn
// behind the writers of the last one's connections that are that far
// behind.
constexpr std::size_t kAnswersPerPass = kOutboundQueueCapacity / 8;
// A pass waits for the writer of a connection the last one reached only
// while that connection holds as many messages as a pass can give it: below
// that, one more pass leaves its queue at most half full. A writer a
// message or two behind (most often, it is writing the last pass's
// messages at this very moment) holds nothing up: waiting for it would
// cost every sender a task's wake-up, and a pass would never follow the
// last one at once.
constexpr std::size_t kWriterBehind = 2 * kAnswersPerPass;

// How many groups the writer decides while a task waits to answer, before
// it leaves the next one for that task to post: a commit needs no lock, so
// it goes on while the answers wait for theirs, but a writer far ahead of
// its answers would only pile up decided writes.
constexpr std::size_t kGroupsAhead = 4;

// How long a pass waits between looks at writers that have not yet had
// their turn; it decides nothing but how often they are looked at.
constexpr auto kWriterLook = std::chrono::milliseconds(1);
// How long the answers wait for those writers at most: a writer that never
// gets its turn (one whose connection ends before it starts) must not hold
// up every sender's answers.
constexpr auto kWriterWaitLimit = std::chrono::milliseconds(250);

// A change and its answer.
struct StagedChange final : StagedAnswer {
    StagedChange(std::optional<DocumentChange> change, ChangeAnswer then)
        : StagedAnswer(std::move(change)), then_(std::move(then)), writes_(this->change.has_value()) {}

    void answer(ServerState& state, AnswerPass& pass) override {
        if (outcome.load(std::memory_order_acquire) == durable) then_(state, writes_);
        else then_(state, fail(error));
        pass.viewers_may_change();
    }

private:
    ChangeAnswer then_;
    const bool writes_;
};

// A purge: nobody waits for it, and only its own failure is worth a word
// (a failed group is answered to the writes that wait for it).
struct StagedPurge final : StagedAnswer {
    using StagedAnswer::StagedAnswer;

    void answer(ServerState&, AnswerPass&) override {
        if (outcome.load(std::memory_order_acquire) == durable && !purged)
            log_failure("housekeeping loop", purged.error());
    }
};

void write_groups(std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor, Store& store,
                  StagedWrites group);

void post_groups(const std::shared_ptr<ServerContext>& context, const boost::asio::any_io_executor& executor,
                 Store& store, StagedWrites group) {
    // `context` keeps the store alive should the server stop first.
    auto job = [context, executor, &store, group = std::move(group)]() mutable {
        write_groups(std::move(context), std::move(executor), store, std::move(group));
    };
    context->blocking.post(std::move(job));
}

// Whether the writer of some connection the last pass reached has not yet
// been at the messages it holds, a pass's worth of them; forgets those
// that have.
bool writers_behind(ReachedQueues& reached) {
    reached.spread();
    std::erase_if(reached.queues, [](const auto& queue) { return !queue->consumer_behind(kWriterBehind); });
    return !reached.queues.empty();
}

// Until the writer of every connection the last pass reached has been at the
// messages it holds (all but a pass's worth): it took them, or it waits for
// its socket. So the next pass never piles onto a queue whose writer has not
// had its turn, however late the network threads get it, up to a limit; a
// client that does not read is not waited for (its queue fills and fails,
// as it should).
boost::asio::awaitable<void> after_writers(ReachedQueues reached) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    const auto give_up = std::chrono::steady_clock::now() + kWriterWaitLimit;
    for (bool first = true; writers_behind(reached) && std::chrono::steady_clock::now() < give_up; first = false) {
        // The writers' wake-ups were posted first: one turn through the
        // queue of handlers is usually enough.
        boost::system::error_code ignored;
        if (first) {
            co_await boost::asio::post(executor, boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        } else {
            timer.expires_after(kWriterLook);
            co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }
    }
}

// One pass, and what it reached kept for the next one to wait for.
bool answer_pass(ServerContext& context, ServerState& state) {
    AnswerPass pass;
    const bool more = answer_decided_writes(state, pass);
    std::lock_guard lock(context.writer_answers.mutex);
    context.writer_answers.reached = std::move(pass.reached);
    return more;
}

// Answers the decided writes once the lock is free, in a task that goes
// pass by pass, each of a bounded size and behind the writers of the last
// one's messages, until no group was decided during its last pass. One task
// answers at a time. While it waits for the lock, the writer goes on with
// the next groups, up to kGroupsAhead of them; then it parks the next here
// and stops, and the task's next pass posts it to be written.
// True when the writer goes on with `next` itself.
bool answer_when_free(const std::shared_ptr<ServerContext>& context, const boost::asio::any_io_executor& executor,
                      Store& store, StagedWrites& next) {
    auto& answers = context->writer_answers;
    {
        std::lock_guard lock(answers.mutex);
        answers.decided = true;
        if (answers.waiting) {
            if (next.empty() || ++answers.groups_ahead < kGroupsAhead) return true;
            answers.parked = std::move(next);
            return false;
        }
        answers.waiting = true;
    }
    detail::resume_on(detail::track_work(executor), [context, executor, &store] {
        auto answer = [](std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor,
                         Store& store) -> boost::asio::awaitable<void> {
            auto& answers = context->writer_answers;
            for (bool done = false; !done;) {
                ReachedQueues reached;
                {
                    std::lock_guard lock(answers.mutex);
                    reached = std::move(answers.reached);
                }
                co_await after_writers(std::move(reached));
                StagedWrites parked;
                {
                    auto guard = co_await context->server_state.lock();
                    {
                        std::lock_guard lock(answers.mutex);
                        answers.decided = false;
                        answers.groups_ahead = 0;
                        parked = std::move(answers.parked);
                    }
                    if (!answer_pass(*context, *guard)) {
                        // Nothing was decided during the pass: a group
                        // decided from now on asks for a task of its own.
                        std::lock_guard lock(answers.mutex);
                        done = !answers.decided;
                        answers.waiting = !done;
                    }
                }
                if (!parked.empty()) post_groups(context, executor, store, std::move(parked));
            }
        };
        boost::asio::co_spawn(executor, answer(context, executor, store), boost::asio::detached);
    });
    return true;
}

// Whether a pass may be made here and now: no task answers, and the writers
// of the last pass have been at its messages. Only the writer starts a task,
// so none starts meanwhile.
bool may_answer_here(ServerContext& context) {
    auto& answers = context.writer_answers;
    std::lock_guard lock(answers.mutex);
    return !answers.waiting && !writers_behind(answers.reached);
}

// On the blocking pool: writes group after group, each in one transaction
// without the server-state lock, until nothing is left staged. A group is
// answered here if the lock is free and nothing holds the pass back, which
// saves a task's wake-up; when more waits to be written, the next group
// then goes on on another thread of the pool. Otherwise (or for what a pass
// left) a task answers it once the lock is free, pass by pass, while the
// next groups are written: a commit never waits for the answers to the
// last one.
void write_groups(std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor, Store& store,
                  StagedWrites group) {
    // Keeps the network threads' context running while the groups are
    // written, as any blocking job a task waits for does.
    auto work = detail::track_work(executor);
    while (!group.empty()) {
        write_staged_group(store, group);
        group = store.claim_staged();
        if (group.empty() && may_answer_here(*context)) {
            if (auto held = context->server_state.try_lock(executor)) {
                if (!answer_pass(*context, **held)) {
                    // A group staged meanwhile goes to another thread of
                    // the pool: this one lets the lock go and hands the
                    // pass's messages over, which may first build their
                    // snapshots, and the next commit does not wait for that.
                    group = store.claim_staged(true);
                    if (!group.empty()) post_groups(context, executor, store, std::move(group));
                    break;
                }
            }
            group = store.claim_staged();
        }
        if (!group.empty() && may_answer_here(*context)) {
            if (auto held = context->server_state.try_lock(executor)) {
                // The next group goes to another thread of the pool, and
                // this one answers at once: a task would first have to be
                // woken, and its answers would wait for that longer than
                // the next commit waits for the hand-off.
                post_groups(context, executor, store, std::move(group));
                const bool more = answer_pass(*context, **held);
                held.reset();
                if (more) {
                    StagedWrites none;
                    answer_when_free(context, executor, store, none);
                }
                break;
            }
        }
        if (!group.empty()) {
            if (answer_when_free(context, executor, store, group)) continue;
            break;
        }
        StagedWrites none;
        answer_when_free(context, executor, store, none);
        group = store.claim_staged(true);
    }
    detail::WakeGuard wake;
    work = boost::asio::any_io_executor();
}

}  // namespace

void stage_change(ServerState& state, Result<std::optional<DocumentChange>> prepared, ChangeAnswer answer) {
    if (!prepared) {
        answer(state, fail(std::move(prepared.error())));
        return;
    }
    if (!*prepared && state.store.staged().empty()) {
        answer(state, false);
        return;
    }
    if (state.store.stage(std::make_shared<StagedChange>(std::move(*prepared), std::move(answer))))
        state.store_writer_wanted = true;
}

void stage_row_purge(ServerState& state, std::size_t limit) {
    if (state.store.stage(std::make_shared<StagedPurge>(StagedWrite::RowPurge{limit})))
        state.store_writer_wanted = true;
}

ReachedQueues* AnswerPass::first_push_to(std::string_view room_id) {
    if (std::find(rooms.begin(), rooms.end(), room_id) != rooms.end()) return nullptr;
    rooms.emplace_back(room_id);
    return &reached;
}

bool answer_decided_writes(ServerState& state, AnswerPass& pass) {
    for (std::size_t answered = 0; answered < kAnswersPerPass; ++answered) {
        auto decided = state.store.take_decided();
        if (!decided) return false;
        static_cast<StagedAnswer&>(*decided).answer(state, pass);
    }
    return true;
}

void answer_decided_writes(ServerState& state) {
    for (bool more = true; more;) {
        AnswerPass pass;
        more = answer_decided_writes(state, pass);
    }
}

std::move_only_function<void()> start_store_writer(const std::shared_ptr<ServerContext>& context, ServerState& state,
                                                   const boost::asio::any_io_executor& executor) {
    // Claimed here, under the lock that staged the group's first write.
    return [context, executor, &store = state.store, group = state.store.claim_staged(true)]() mutable {
        post_groups(context, executor, store, std::move(group));
    };
}

}  // namespace tw
