#include "realtime/session.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "activities/watch_together.hpp"
#include "base/crypto.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "community/domain.hpp"
#include "messaging/room_events.hpp"
#include "messaging/typing.hpp"
#include "realtime/dispatch.hpp"
#include "realtime/inbound.hpp"
#include "realtime/message_table.hpp"
#include "server/store_writer.hpp"
#include "server/connection_table.hpp"
#include "voice/voice.hpp"

namespace tw {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSendTimeout = 5s;
// Deep enough for every message of the protocol; deeper input is refused
// before it can exhaust the parser's stack.
constexpr std::size_t kMessageDepthLimit = 128;
constexpr std::size_t kHeartbeatNonceLength = 36;
// Device saves made ahead for one message before its step makes the save
// itself.
constexpr int kDeviceSavesAhead = 3;

constexpr std::string_view kTrafficLimitLine = "Disconnected a socket that exceeded its account traffic budget";

OutboundClose close_of(std::uint16_t code, std::string_view reason) { return {code, std::string(reason)}; }
const OutboundClose kCloseReconnect = close_of(1001, "Reconnect to the community");
const OutboundClose kCloseTrafficLimit = close_of(1008, "Account traffic limit exceeded. Wait before reconnecting.");
const OutboundClose kCloseRenewAccess = close_of(4001, "Renew community access");
const OutboundClose kCloseLeftServer = close_of(kLeftServerCode, kLeftServerReason);
const OutboundClose kClosePasswordChanged = close_of(4004, "Server password changed");

// Which source a pass of the loop serves first, so none has priority.
std::size_t random_start() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return generator() % 3;
}

std::int64_t unix_now() { return unix_seconds(system_wall_clock().now()); }

// How a session ends: with a Close frame, or by dropping the connection.
struct SessionEnd {
    std::optional<OutboundClose> close;
    // A message could not be queued: the client does not keep up.
    bool failed_sender = false;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<ServerContext> context, std::unique_ptr<WebSocket> socket, SessionStart start,
            asio::any_io_executor executor)
        : context_(std::move(context)),
          timing_(context_->session_timing),
          socket_(std::move(socket)),
          admission_(std::move(start.admission)),
          identity_(std::move(start.identity)),
          access_expires_at_(start.access_expires_at),
          permissions_v2_(start.permissions_v2),
          id_(start.id),
          sender_(std::move(start.sender)),
          registered_(std::move(start.registered)),
          wake_(std::move(executor)) {}

    asio::awaitable<void> run() {
        if (co_await registered_.take()) {
            listen();
            const SessionEnd end = co_await serve();
            sender_.queue->close();
            // A client whose queue overflowed while a frame to it is still
            // partly unwritten is not keeping up: that frame is abandoned
            // now rather than finished within the deadline, so that the
            // bytes it holds go back at once (the Close could only follow
            // it). Any other end lets the frame finish first.
            const bool abandon = end.failed_sender && socket_->write_waiting_since() != Clock::time_point::max();
            if (end.close && !abandon) co_await socket_->close(end.close->code, end.close->reason, kSendTimeout);
            socket_->abort();
            co_await stop_reading();
            co_await unregister_connection();
        }
        socket_->abort();
        socket_.reset();
        // Given back last, once nothing of the connection is left.
        admission_.reset();
    }

private:
    std::string_view member_id() const { return str_field(identity_, "id"); }

    asio::awaitable<void> unregister_connection() {
        auto state = co_await context_->server_state.lock();
        // A typing mark ends with its connection, announced as stopped.
        clear_typing(*state, id_);
        state->messaging.typing_budgets.erase(id_);
        state->realtime.connections.erase(id_);
        state->realtime.pending_closes.erase(id_);
        const std::int64_t now_ms = unix_millis(system_wall_clock().now());
        // The connection's part in a watch-together party ends with it.
        sweep_watch_together(*state, now_ms);
        // A joined call waits a while for the device to come back.
        voice_connection_closed(*state, id_, now_ms);
        // The others see the connection leave.
        state->snapshot_dirty->store(true);
    }

    // Lets producers and the socket wake the loop.
    void listen() {
        // The queue is written from its wake-ups; the loop only learns how
        // the sending ended.
        socket_->start_sending(sender_.queue, [weak = weak_from_this()](std::optional<OutboundClose> close) {
            auto self = weak.lock();
            if (!self) return;
            self->sending_ended_ = SessionEnd{std::move(close)};
            self->wake_.cancel();
        });
        // Every frame is charged as it arrives, continuation frames too.
        socket_->on_frame([this](std::uint64_t bytes) {
            if (traffic_exceeded_) return false;
            if (charge_frame(bytes)) return true;
            traffic_exceeded_ = true;
            wake_.cancel();
            return false;
        });
        socket_->on_control([this](ControlFrame kind, std::size_t) {
            if (kind == ControlFrame::pong) last_pong_at_ = Clock::now();
        });
        read_next();
    }

    void read_next() {
        reading_ = true;
        socket_->read([self = shared_from_this()](InboundFrame frame) {
            self->reading_ = false;
            self->frame_ = std::move(frame);
            self->wake_.cancel();
        });
    }

    asio::awaitable<void> stop_reading() {
        while (reading_) co_await wait_for_wake(Clock::time_point::max());
    }

    asio::awaitable<void> wait_for_wake(Clock::time_point until) {
        wake_.expires_at(until);
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    bool charge_frame(std::uint64_t bytes) {
        return charge_account(*context_->account_limiter, member_id(),
                              {{RateClass::socket_messages, 1}, {RateClass::socket_bytes, static_cast<double>(bytes)}},
                              context_->clock.now())
            .has_value();
    }

    // One source at a time, each step run to its end before the next pass.
    asio::awaitable<SessionEnd> serve() {
        const auto start = Clock::now();
        last_pong_at_ = last_ping_at_ = next_tick_ = start;
        while (true) {
            const std::array<bool, 3> ready = {Clock::now() >= next_tick_, sending_ended_.has_value(),
                                               frame_.has_value() || traffic_exceeded_};
            if (!ready[0] && !ready[1] && !ready[2]) {
                co_await wait_for_wake(next_tick_);
                continue;
            }
            std::size_t source = random_start();
            while (!ready[source]) source = (source + 1) % 3;
            std::optional<SessionEnd> end;
            if (source == 0) {
                // Missed ticks follow back to back.
                next_tick_ += timing_.tick;
                end = co_await on_tick();
            } else if (source == 1) {
                end = std::move(sending_ended_);
            } else {
                end = co_await on_inbound();
            }
            if (end) co_return std::move(*end);
        }
    }

    asio::awaitable<std::optional<SessionEnd>> on_tick() {
        if (sender_.send_failed->load()) co_return SessionEnd{kCloseReconnect, true};
        if (context_->stopping->load()) co_return SessionEnd{kCloseReconnect};
        // The checks under the lock wait for a tick that finds it free; the
        // time checks never wait.
        if (auto state = context_->server_state.try_lock(co_await asio::this_coro::executor)) {
            const auto& realtime = (*state)->realtime;
            if (auto pending = realtime.pending_closes.find(id_); pending != realtime.pending_closes.end())
                co_return SessionEnd{pending->second};
            if (!has_community_access((*state)->store, member_id()))
                co_return SessionEnd{kClosePasswordChanged};
            if (!realtime.connections.contains(id_)) co_return SessionEnd{kCloseLeftServer};
        }
        if (unix_now() >= access_expires_at_) co_return SessionEnd{kCloseRenewAccess};
        const auto now = Clock::now();
        if (now - last_pong_at_ > timing_.pong_timeout) co_return SessionEnd{};
        // A write the socket has not taken within the deadline gives the
        // connection up, as a failed write does.
        if (const auto since = socket_->write_waiting_since(); since <= now && now - since >= kSendTimeout)
            co_return SessionEnd{};
        if (now - last_ping_at_ > timing_.ping_interval) {
            socket_->send_ping();
            last_ping_at_ = now;
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<SessionEnd>> on_inbound() {
        if (traffic_exceeded_) co_return traffic_limit_end();
        InboundFrame frame = std::move(*frame_);
        frame_.reset();
        using Kind = InboundFrame::Kind;
        if (frame.kind == Kind::closed || frame.kind == Kind::failed) co_return SessionEnd{};
        if (frame.kind == Kind::binary) co_return SessionEnd{};
        if (auto end = co_await on_text(frame.payload)) co_return end;
        read_next();
        co_return std::nullopt;
    }

    SessionEnd traffic_limit_end() {
        std::cerr << kTrafficLimitLine << std::endl;
        return SessionEnd{kCloseTrafficLimit};
    }

    // A failed message is answered with its error, written ahead of the
    // queue; the connection stays open unless that write fails.
    asio::awaitable<std::optional<SessionEnd>> on_text(const std::string& payload) {
        auto parsed = parse_json(payload, JsonLimits{payload.size(), kMessageDepthLimit});
        Result<void> handled = fail("Invalid JSON");
        if (parsed) handled = co_await handle_message(*parsed);
        if (handled) co_return std::nullopt;
        const Json reply = socket_error_message(handled.error(), parsed ? &*parsed : nullptr);
        socket_->send_text(std::make_shared<const SharedText>(json_compact(reply)));
        co_return std::nullopt;
    }

    // The checks that need no lock, then one step under it for the rest.
    asio::awaitable<Result<void>> handle_message(const Json& message) {
        const MessageRow& row = message_row(str_field(message, "type"));
        if (row.step == MessageStep::heartbeat) co_return heartbeat(message, row.rate);
        if (unix_now() >= access_expires_at_) co_return fail("Access expired");
        if (auto charged = charge_request(*context_->account_limiter, member_id(), row.rate); !charged)
            co_return charged;
        if (row.step == MessageStep::voice)
            co_return co_await handle_voice_message(context_, id_, identity_, message, system_wall_clock());

        struct Handled {
            MemberIdentity identity;
            std::int64_t access_expires_at;
            Result<void> result;
            UnlockedWork after_unlock;
            // Nothing was done: the change made ahead is to be made again.
            bool head_moved = false;
        };
        Result<Handled> handled = fail("The message could not be handled");
        // A command's change is made first, on the blocking pool: what it
        // costs grows with the community, and the lock's holder would
        // otherwise spend it while every member waits. When another change
        // was staged before its step came, the head it was made on is gone:
        // the step does nothing, and the change is made once more on the new
        // head, again without the lock; a second miss is made under it, so
        // no command waits its turn more than twice.
        //
        // A device save that needs a copy of the long lists ("reauthenticate"
        // of a new device or profile) is made the same way: its first step
        // asks for it, and the save is made ahead, on the staged head of the
        // moment, a few times before a step makes it itself. A known device
        // saves nothing and waits for no save ahead.
        DeviceSaveAhead device_save;
        int saves_ahead = 0;
        for (bool may_miss = prepares_ahead(row);;) {
            std::optional<AsyncSemaphorePermit> save_permit;
            if (device_save.wanted) {
                device_save.wanted = false;
                ++saves_ahead;
                save_permit.emplace(co_await context_->device_saves_ahead.acquire());
                auto make = [context = context_, &device_save] {
                    device_save.made = prepare_device_save_ahead(context->head_shelf->get(), *device_save.identity);
                };
                if (auto made = co_await run_blocking(context_->blocking, std::move(make)); !made)
                    co_return fail(std::move(made.error()));
            }
            device_save.may_defer = saves_ahead < kDeviceSavesAhead;
            std::optional<CommandAhead> ahead;
            if (prepares_ahead(row)) {
                auto prepare = [context = context_, &row, user = std::string(member_id()), &message] {
                    return prepare_command_ahead(*context, row, user, message);
                };
                auto prepared = co_await run_blocking(context_->blocking, std::move(prepare));
                if (prepared && *prepared) ahead.emplace(std::move(**prepared));
            }
            may_miss = may_miss && ahead;
            auto step = [context = context_, id = id_, message = message, identity = identity_,
                         expires = access_expires_at_, permissions_v2 = permissions_v2_, ahead = std::move(ahead),
                         may_miss, &device_save](ServerState& state) mutable {
                if (may_miss && !state.store.head_is(ahead->base))
                    return Handled{std::move(identity), expires, {}, {}, true};
                UnlockedWork after_unlock;
                Result<void> result = handle_client_message(*context, state, id, identity, expires, permissions_v2,
                                                            message, &after_unlock, ahead ? &*ahead : nullptr,
                                                            &device_save);
                return Handled{std::move(identity), expires, std::move(result), std::move(after_unlock)};
            };
            // An envelope's step neither writes nor waits, nor does a
            // command's with its change made: it stages that change, or does
            // nothing when the head moved. Either runs where the lock was
            // handed to it: a hop to the pool would hold the lock for a
            // thread's wake-up, longer than the step itself. Separate
            // statements, not a conditional: g++ 12 mishandles co_await
            // inside `?:`.
            if (row.commit == Commit::room_event || may_miss)
                handled = co_await under_state_guard_here(*context_, std::move(step));
            else
                handled = co_await under_state_guard(*context_, std::move(step));
            // What is left of a save made ahead (copies of long lists, and
            // a base that may be the last hold on a state the store let go)
            // is freed off the network threads.
            if (device_save.made)
                co_await run_blocking(context_->blocking, [&device_save] { device_save.made.reset(); });
            if (handled && device_save.wanted) continue;
            if (!handled || !handled->head_moved) break;
            may_miss = false;
        }
        if (!handled) co_return fail("The message could not be handled");
        identity_ = std::move(handled->identity);
        access_expires_at_ = handled->access_expires_at;
        // On the blocking pool, not this network thread: the work is large.
        // A large one first waits its turn among the server's large builds,
        // holding no thread.
        if (handled->after_unlock.run) {
            std::optional<AsyncSemaphorePermit> permit;
            if (handled->after_unlock.large) permit.emplace(co_await context_->large_reply_builds.acquire());
            auto job = [work = std::move(handled->after_unlock.run), permit = std::move(permit)]() mutable {
                work();
                permit.reset();
            };
            co_await run_blocking(context_->blocking, std::move(job));
        }
        if (handled->after_unlock.renewed) {
            auto renewed = co_await handled->after_unlock.renewed->take();
            if (!renewed) co_return fail(std::move(renewed.error()));
            identity_ = std::move(renewed->identity);
            access_expires_at_ = renewed->expires_at;
        }
        co_return std::move(handled->result);
    }

    // Needs no lock and no access check: only the ticket's expiry.
    Result<void> heartbeat(const Json& message, RateClass rate) {
        if (unix_now() >= access_expires_at_) return fail("Access expired");
        if (auto charged = charge_request(*context_->account_limiter, member_id(), rate); !charged)
            return charged;
        const Json& nonce = field(message, "nonce");
        if (!nonce.is_string() || text_of(nonce).size() != kHeartbeatNonceLength || !is_hyphenated_uuid(text_of(nonce)))
            return fail("Invalid heartbeat");
        if (!send_to_connection(sender_, Json{{"type", "pong"}, {"nonce", nonce}}))
            return fail("Too many messages are waiting for this connection");
        return {};
    }

    std::shared_ptr<ServerContext> context_;
    const SessionTiming timing_;
    std::unique_ptr<WebSocket> socket_;
    std::optional<ConnectionSlot> admission_;
    MemberIdentity identity_;
    std::int64_t access_expires_at_;
    const bool permissions_v2_;
    const Id16 id_;
    ConnectionSender sender_;
    Later<bool> registered_;
    // How the writing of the queue ended, once it has.
    std::optional<SessionEnd> sending_ended_;
    // Waits for the next tick; a message queued, a frame read or a refused
    // control frame cuts the wait short.
    asio::steady_timer wake_;
    Clock::time_point next_tick_;
    Clock::time_point last_pong_at_;
    Clock::time_point last_ping_at_;
    std::optional<InboundFrame> frame_;
    bool reading_ = false;
    bool traffic_exceeded_ = false;
};

}  // namespace

Id16 new_connection_id() {
    const Bytes random = random_bytes(16);
    Id16 id{};
    std::copy(random.begin(), random.end(), id.begin());
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

void register_connection(ServerState& state, const SessionStart& start, Result<std::optional<DocumentChange>> save) {
    stage_change(state, std::move(save),
                 [entry = ConnectionEntry{start.identity, start.sender, start.permissions_v2, {}}, id = start.id,
                  registered = start.registered](ServerState& state, const Result<bool>& saved) {
                     if (saved) {
                         state.realtime.connections.insert_or_assign(id, entry);
                         state.snapshot_dirty->store(true);
                     }
                     registered.give(saved.has_value());
                 });
}

asio::awaitable<void> run_session(std::shared_ptr<ServerContext> context, std::unique_ptr<WebSocket> socket,
                                  SessionStart start) {
    auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(std::move(context), std::move(socket), std::move(start), executor);
    co_await session->run();
}

}  // namespace tw
