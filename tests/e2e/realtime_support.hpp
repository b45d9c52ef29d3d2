#pragma once
// What the end-to-end tests of realtime sessions share: a community whose
// tickets the test signs itself, its store seeded before the server starts,
// the scripted WebSocket peers (python3-websockets and the npm `ws`
// package), and a raw client (support/ws_frames.hpp) for clients that must
// misbehave.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "community/document.hpp"
#include "dev_issuer/tickets.hpp"
#include "platform/file_lock.hpp"
#include "serve_support.hpp"
#include "startup/config.hpp"
#include "store/store.hpp"
#include "support/raw_client.hpp"
#include "support/staged_writes.hpp"
#include "support/ws_frames.hpp"

namespace twtest {

namespace dev = tw::dev_issuer;

inline std::int64_t unix_now() { return tw::unix_seconds(tw::system_wall_clock().now()); }

// A community whose issuer key the test holds.
struct RealtimeCommunity : Community {
    std::string key_pem = *dev::generate_ticket_key_pem();

    RealtimeCommunity() {
        config["publicJwk"] = *dev::public_jwk_from_pem(key_pem);
        rewrite();
    }

    // A member ticket of `account` (and `device`, when given) that expires
    // `lifetime` seconds after it was issued, a few seconds ago.
    std::string ticket(const dev::SigningKeyPair& account, const tw::Json& profile = tw::Json::object(),
                       std::int64_t lifetime = 3600, const dev::SigningKeyPair* device = nullptr) const {
        const std::int64_t issued = unix_now() - 2;
        auto claims = dev::member_ticket_claims(config["issuer"].get<std::string>(), kCommunityId, account, device,
                                                profile, issued, lifetime + 2);
        return *dev::mint_ticket(key_pem, claims);
    }

    // The subprotocols a permissions-v2 client offers with a fresh ticket.
    std::vector<std::string> protocols(const dev::SigningKeyPair& account, const tw::Json& profile = tw::Json::object(),
                                       const dev::SigningKeyPair* device = nullptr) const {
        return {"tessellwind", ticket(account, profile, 3600, device), "tessellwind-permissions-v2"};
    }

    // The community's store, opened while no server runs.
    tw::Store open_store() const {
        auto key = tw::base64_decode_checked(config["storageKey"].get<std::string>());
        auto lock = tw::FileLock::try_lock(tw::instance_lock_path(config_path()));
        EXPECT_TRUE(lock.has_value());
        auto store = tw::open_store(tw::legacy_store_path(config_path()), std::move(*key),
                                    tw::first_start_document(config), std::move(*lock));
        EXPECT_TRUE(store.has_value()) << store.error().message;
        return std::move(*store);
    }

    // The stored document, read while no server runs, its state whole (the
    // long lists among its keys).
    tw::CommunityDocument stored_document() const {
        auto key = tw::base64_decode_checked(config["storageKey"].get<std::string>());
        auto document = tw::load_state_read_only(tw::legacy_store_path(config_path()), *key);
        if (!document) throw std::runtime_error(document.error().message);
        document->state = document->state_json();
        document->lists = {};
        return std::move(*document);
    }

    // Changes the stored document before the server starts.
    void seed(const std::function<void(tw::Json&)>& edit) const {
        auto store = open_store();
        tw::CommunityDocument next = store.document();
        // Edited whole: the long lists among the state's keys.
        next.state = next.state_json();
        next.lists = {};
        edit(next.state);
        ASSERT_TRUE(tw::commit_change(store, next).has_value());
        ASSERT_TRUE(store.close().has_value());
    }

    // Stores room events before the server starts.
    void append_events(const std::vector<tw::Json>& events) const {
        auto store = open_store();
        for (const auto& event : events) ASSERT_TRUE(twtest::store_event(store, event).has_value());
        ASSERT_TRUE(store.close().has_value());
    }
};

// ---- Scripted peers ---------------------------------------------------------

enum class PeerKind { python, node };

inline std::string socket_url(const Server& server) { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/socket"; }

// The peer's script: where to connect, what to offer, and its steps (see
// tests/e2e/peers/ws_peer.py).
inline tw::Json peer_script(const Server& server, std::vector<std::string> protocols, tw::Json steps) {
    return {{"url", socket_url(server)}, {"protocols", std::move(protocols)}, {"steps", std::move(steps)}};
}

// Steps of a peer script: send a message; wait until a message containing
// the text arrives.
inline tw::Json send(const tw::Json& message) { return {{"send", message.dump()}}; }
inline tw::Json expect(std::string_view text, double seconds = 20) { return {{"expect", text}, {"timeout", seconds}}; }

inline std::vector<std::string> peer_argv(PeerKind kind, const tw::Json& script) {
    const std::string dir = std::string(TW_SOURCE_DIR) + "/tests/e2e/peers/";
    if (kind == PeerKind::python) return {"/usr/bin/python3", dir + "ws_peer.py", script.dump()};
    return {"/usr/bin/node", dir + "ws_peer.mjs", script.dump()};
}

inline std::unique_ptr<ChildProcess> start_peer(PeerKind kind, const tw::Json& script) {
    return std::make_unique<ChildProcess>(peer_argv(kind, script));
}

// The events a peer printed, one JSON object per line.
inline std::vector<tw::Json> events_of(const std::string& out) {
    std::vector<tw::Json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) events.push_back(tw::Json::parse(line));
    return events;
}

// Runs the peer to its end; its events.
inline std::vector<tw::Json> run_peer(PeerKind kind, const tw::Json& script,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
    auto argv = peer_argv(kind, script);
    auto result = run_process(argv, {}, {}, timeout);
    EXPECT_EQ(result.status, 0) << result.err;
    return events_of(result.out);
}

// The parsed texts of the "message" events.
inline std::vector<tw::Json> messages_of(const std::vector<tw::Json>& events) {
    std::vector<tw::Json> out;
    for (const auto& e : events)
        if (e["event"] == "message") out.push_back(tw::Json::parse(e["data"].get<std::string>()));
    return out;
}

inline std::vector<tw::Json> of_type(const std::vector<tw::Json>& messages, std::string_view type) {
    std::vector<tw::Json> out;
    for (const auto& m : messages)
        if (m.value("type", "") == type) out.push_back(m);
    return out;
}

// The "close" event; null when the peer saw none.
inline tw::Json close_of(const std::vector<tw::Json>& events) {
    for (const auto& e : events)
        if (e["event"] == "close") return e;
    return nullptr;
}

// A raw client past a successful handshake, with what it has received.
struct RawSocket {
    std::unique_ptr<RawClient> client;
    std::string head;

    RawSocket(std::uint16_t port, std::string_view protocols, std::string_view extra_headers = {})
        : client(std::make_unique<RawClient>(port)) {
        client->send(upgrade_request(protocols, extra_headers));
        head = client->read_until("\r\n\r\n", std::chrono::seconds(10));
    }
    bool upgraded() const { return head.starts_with("HTTP/1.1 101 "); }
    // Every frame received after the head, until the server closes or
    // `limit` passes.
    std::vector<ServerFrame> frames_until_end(std::chrono::milliseconds limit) {
        const std::string all = client->read_to_end(limit);
        return server_frames(std::string_view(all).substr(all.find("\r\n\r\n") + 4));
    }
};

// Only one page server can hold port 5173 on this machine: test runs that
// share it take turns through this lock, waiting as long as another holds
// it (however long its browser takes on a loaded machine; it lets go at its
// exit at the latest). Released when the process exits. False when the lock
// file cannot be opened.
inline bool take_page_port() {
    const int fd = ::open("/tmp/tessellwind-browser-page.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    return true;
}

}  // namespace twtest
