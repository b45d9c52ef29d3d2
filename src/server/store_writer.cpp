#include "server/store_writer.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/blocking_pool.hpp"
#include "base/wait_list.hpp"
#include "server/context.hpp"

namespace tw {

namespace {

// A change and its answer.
struct StagedChange final : StagedAnswer {
    StagedChange(std::optional<DocumentChange> change, ChangeAnswer then)
        : StagedAnswer(std::move(change)), then_(std::move(then)), writes_(this->change.has_value()) {}

    void answer(ServerState& state) override {
        if (outcome.load(std::memory_order_acquire) == durable) then_(state, writes_);
        else then_(state, fail(error));
    }

private:
    ChangeAnswer then_;
    const bool writes_;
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

// Answers the decided writes once the lock is free, in a task that waits
// for it; one waits at a time, and it answers everything decided by then.
// While one waits, a writer with its next group parks the group here and
// stops: the task answers, then writes the parked group. The writer is thus
// at most one group ahead of the answers, so one pass never answers more
// than two groups (a connection's queue takes a bounded number of messages).
// True when the writer goes on with `next` itself.
bool answer_when_free(const std::shared_ptr<ServerContext>& context, const boost::asio::any_io_executor& executor,
                      Store& store, StagedWrites& next) {
    auto& answers = context->writer_answers;
    {
        std::lock_guard lock(answers.mutex);
        if (answers.waiting) {
            answers.parked = std::move(next);
            return false;
        }
        answers.waiting = true;
    }
    detail::resume_on(detail::track_work(executor), [context, executor, &store] {
        auto answer = [](std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor,
                         Store& store) -> boost::asio::awaitable<void> {
            auto guard = co_await context->server_state.lock();
            StagedWrites parked;
            {
                // From now on a group decided is answered by this pass or
                // asks for a task of its own.
                std::lock_guard lock(context->writer_answers.mutex);
                context->writer_answers.waiting = false;
                parked = std::move(context->writer_answers.parked);
            }
            answer_decided_writes(*guard);
            if (!parked.empty()) post_groups(context, executor, store, std::move(parked));
        };
        boost::asio::co_spawn(executor, answer(context, executor, store), boost::asio::detached);
    });
    return true;
}

// On the blocking pool: writes group after group, each in one transaction
// without the server-state lock, until nothing is left staged. A group is
// answered here when the lock is free, which saves a task's wake-up;
// otherwise a task answers it once the lock is free while the next group
// is written.
void write_groups(std::shared_ptr<ServerContext> context, boost::asio::any_io_executor executor, Store& store,
                  StagedWrites group) {
    // Keeps the network threads' context running while the groups are
    // written, as any blocking job a task waits for does.
    auto work = detail::track_work(executor);
    while (!group.empty()) {
        write_staged_group(store, group);
        if (auto held = context->server_state.try_lock(executor)) {
            answer_decided_writes(**held);
            group = store.claim_staged(true);
            continue;
        }
        group = store.claim_staged();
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

void answer_decided_writes(ServerState& state) {
    while (auto decided = state.store.take_decided()) static_cast<StagedAnswer&>(*decided).answer(state);
}

void start_store_writer(const std::shared_ptr<ServerContext>& context, ServerState& state,
                        const boost::asio::any_io_executor& executor) {
    // Claimed here, under the lock that staged the group's first write.
    post_groups(context, executor, state.store, state.store.claim_staged(true));
}

}  // namespace tw
