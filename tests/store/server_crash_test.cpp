// The real server killed under a mixed load (envelopes, room commands, a
// file upload and new devices, each from a member of its own, all at once)
// at moments the test picks: after the n-th acknowledged operation of one
// kind. The store reopened after the kill holds everything that was
// acknowledged, and nothing that was never sent: of what was in flight at
// the kill, each either is there whole or is not there at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/realtime_support.hpp"
#include "startup/checks.hpp"
#include "support/eventually.hpp"
#include "support/net.hpp"
#include "support/text_files.hpp"
#include "support/ws_frames.hpp"

namespace {

using namespace std::chrono_literals;
using tw::Json;
using twtest::cat;
using twtest::read_all;
namespace dev = tw::dev_issuer;
namespace fs = std::filesystem;

constexpr const char* kRoom = "5a6b7c8d-1111-4000-8000-000000000001";
constexpr std::uint64_t kChunk = 524'288;
constexpr std::uint64_t kWire = kChunk + 28;
constexpr std::uint64_t kUploadChunks = 16;
constexpr std::uint64_t kBatch = 8;
// Within each account's budgets (200 envelopes, 60 commands, 64 chunks and
// 12 other requests, 20 connections a minute and 4 at once), so nothing is
// refused before the kill.
constexpr int kMaxEnvelopes = 150;
constexpr int kMaxCommands = 40;
constexpr int kMaxUploads = 3;
constexpr int kDeviceAccounts = 4;
constexpr int kMaxDevices = 8;

std::string uid(int kind, int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", kind, n);
    return id;
}

// Chunk i of upload u as its client seals it, a letter of its own in each.
std::string sealed(int upload, std::uint64_t first, std::uint64_t count) {
    std::string out;
    for (std::uint64_t i = first; i < first + count; ++i)
        out.append(kWire, static_cast<char>('a' + (static_cast<std::uint64_t>(upload) * kUploadChunks + i) % 26));
    return out;
}

// A member's WebSocket over a plain socket: masked text frames out, whole
// text messages in. The server is killed while these run, so its going away
// reads as nothing received, never as a failure.
class MemberSocket {
public:
    MemberSocket(std::uint16_t port, const std::vector<std::string>& protocols) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        std::string offer;
        for (const auto& protocol : protocols) offer += cat({offer.empty() ? "" : ", ", protocol});
        if (!send_all(twtest::upgrade_request(offer))) return;
        std::size_t end = 0;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!receive(std::chrono::steady_clock::now() + 30s)) return;
        upgraded_ = buffer_.starts_with("HTTP/1.1 101 ");
        buffer_.erase(0, end + 4);
    }
    ~MemberSocket() { ::close(fd_); }
    MemberSocket(const MemberSocket&) = delete;
    MemberSocket& operator=(const MemberSocket&) = delete;

    bool upgraded() const { return upgraded_; }
    bool send_text(const std::string& text) { return send_all(twtest::client_frame(0x1, text)); }

    // The next text message containing `needle`, the others passed over;
    // none when the connection ends first (or after a generous bound).
    std::optional<std::string> next_with(const std::string& needle) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (true) {
            while (auto text = take_text())
                if (text->find(needle) != std::string::npos) return text;
            if (ended_ || !receive(deadline)) return std::nullopt;
        }
    }

private:
    bool send_all(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool receive(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char bytes[65536];
        const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
        if (n <= 0) return false;
        buffer_.append(bytes, static_cast<std::size_t>(n));
        return true;
    }
    // The server's frames are unmasked; a Close ends the connection and
    // other control frames are passed over.
    std::optional<std::string> take_text() {
        while (buffer_.size() >= 2) {
            std::uint64_t length = static_cast<std::uint8_t>(buffer_[1]) & 0x7F;
            std::size_t head = 2;
            if (length >= 126) {
                const std::size_t bytes = length == 126 ? 2 : 8;
                if (buffer_.size() < 2 + bytes) return std::nullopt;
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[2 + i]);
                head += bytes;
            }
            if (buffer_.size() - head < length) return std::nullopt;
            const int opcode = buffer_[0] & 0x0F;
            std::string payload = buffer_.substr(head, length);
            buffer_.erase(0, head + length);
            if (opcode == 0x8) ended_ = true;
            if (opcode == 0x1) return payload;
        }
        return std::nullopt;
    }

    int fd_ = -1;
    bool upgraded_ = false;
    bool ended_ = false;
    std::string buffer_;
};

enum Kind { envelopes, commands, uploads, devices, kKinds };
const char* const kKindNames[kKinds] = {"envelope", "command", "upload step", "new device"};

// What one stream of operations did: what was acknowledged, the one it was
// waiting for when the server died (if any), and why it ended before the
// kill, if it did (a stream that did all it was to do ends with nothing).
struct Stream {
    std::vector<std::string> acknowledged;
    std::optional<std::string> in_flight;
    std::string ended_early;
};

// The community, the running server, the four streams and their counts.
struct MixedLoad {
    twtest::RealtimeCommunity community;
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair uploader = dev::new_signing_key_pair();
    std::array<dev::SigningKeyPair, kDeviceAccounts> device_accounts;
    twtest::TempDir scratch;
    std::unique_ptr<twtest::Server> server;
    std::array<Stream, kKinds> streams;
    std::array<std::atomic<int>, kKinds> acknowledged{};
    std::atomic<bool> killed{false};
    // Uploads: each one's id once created, how many of its chunks were
    // acknowledged and sent, and whether its completion was.
    struct Upload {
        std::string id;
        std::uint64_t acknowledged = 0, sent = 0;
        bool completed = false, completing = false;
    };
    std::vector<Upload> upload_records;
    std::string last_topic = "start", topic_in_flight;

    MixedLoad() {
        for (auto& account : device_accounts) account = dev::new_signing_key_pair();
        community.seed([&](Json& state) {
            state["ownerId"] = dev::key_id(owner);
            state["setupHash"] = nullptr;
            Json members = Json::array({{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(uploader)}}});
            for (const auto& account : device_accounts) members.push_back({{"id", dev::key_id(account)}});
            state["members"] = std::move(members);
            state["rooms"] = Json::array({{{"id", kRoom},
                                           {"name", "room"},
                                           {"type", "chat"},
                                           {"topic", "start"},
                                           {"creatorId", dev::key_id(owner)}}});
        });
    }

    // Runs one stream to its end.
    void run(Kind kind, std::string (MixedLoad::*stream)()) {
        std::string why = (this->*stream)();
        if (!killed) streams[kind].ended_early = std::move(why);
    }

    void done(Kind kind, std::string what) {
        streams[kind].acknowledged.push_back(std::move(what));
        streams[kind].in_flight.reset();
        ++acknowledged[kind];
    }

    std::string send_envelopes() {
        Stream& stream = streams[envelopes];
        MemberSocket socket(server->port(), community.protocols(owner));
        if (!socket.upgraded() || !socket.next_with("\"type\":\"snapshot\"")) return "no session";
        for (int n = 0; n < kMaxEnvelopes; ++n) {
            const std::string id = uid(0xe0, n);
            stream.in_flight = id;
            const Json envelope = {{"type", "envelope"}, {"kind", n == 0 ? "init" : "message"}, {"id", id},
                                   {"roomId", kRoom}, {"data", "ZW5jcnlwdGVk"}};
            if (!socket.send_text(envelope.dump())) return "cut off";
            const auto answer = socket.next_with(cat({"\"eventId\":\"", id, "\""}));
            if (!answer) return "no answer";
            if (answer->find("\"success\"") == std::string::npos) return *answer;
            done(envelopes, id);
        }
        return {};
    }

    std::string send_commands() {
        Stream& stream = streams[commands];
        MemberSocket socket(server->port(), community.protocols(owner));
        if (!socket.upgraded() || !socket.next_with("\"type\":\"snapshot\"")) return "no session";
        for (int n = 0; n < kMaxCommands; ++n) {
            const std::string request = uid(0xc0, n);
            topic_in_flight = cat({"topic ", std::to_string(n)});
            stream.in_flight = request;
            const Json command = {{"type", "updateRoom"}, {"requestId", request},     {"roomId", kRoom},
                                  {"name", "room"},       {"expectedName", "room"},   {"expectedTopic", last_topic},
                                  {"topic", topic_in_flight}};
            if (!socket.send_text(command.dump())) return "cut off";
            const auto answer = socket.next_with(cat({"\"requestId\":\"", request, "\""}));
            if (!answer) return "no answer";
            if (answer->find("\"success\"") == std::string::npos) return *answer;
            last_topic = topic_in_flight;
            done(commands, request);
        }
        return {};
    }

    // One request with curl; its status ("000" when the server is gone) and
    // its body.
    std::pair<std::string, std::string> call(const std::string& method, const std::string& path,
                                             const std::string& body = "") {
        const fs::path in = scratch.path() / "request.bin";
        const fs::path out = scratch.path() / "reply.bin";
        fs::remove(out);
        std::vector<std::string> args = {"-X", method, "-H", cat({"Authorization: Bearer ", community.ticket(uploader)}),
                                         "-o", out.string(), "-w", "%{http_code}"};
        if (!body.empty()) {
            std::ofstream(in, std::ios::binary | std::ios::trunc) << body;
            args.insert(args.end(), {"--data-binary", cat({"@", in.string()})});
        }
        args.push_back(server->url(path));
        const auto result = twtest::curl(args, 60s);
        return {result.out, read_all(out)};
    }

    std::string upload_files() {
        Stream& stream = streams[uploads];
        std::string failure;
        auto step = [&](const std::string& what, const std::string& method, const std::string& path,
                        const std::string& body) -> std::optional<std::string> {
            stream.in_flight = what;
            auto [status, reply] = call(method, path, body);
            if (status == "200") return reply;
            failure = cat({what, ": ", status, " ", reply});
            return std::nullopt;
        };
        for (int u = 0; u < kMaxUploads; ++u) {
            const Json create = {{"roomId", kRoom}, {"size", kUploadChunks * kChunk}};
            const auto created = step("create", "POST", "/files", create.dump());
            if (!created) return failure;
            upload_records.push_back({Json::parse(*created)["id"].get<std::string>()});
            Upload& upload = upload_records.back();
            done(uploads, cat({"create ", upload.id}));
            for (std::uint64_t first = 0; first < kUploadChunks; first += kBatch) {
                upload.sent = first + kBatch;
                const std::string path = cat({"/files/", upload.id, "/", std::to_string(first), "/batch/8"});
                if (!step("batch", "PUT", path, sealed(u, first, kBatch))) return failure;
                upload.acknowledged = upload.sent;
                done(uploads, cat({"batch ", upload.id}));
            }
            upload.completing = true;
            if (!step("complete", "POST", cat({"/files/", upload.id, "/complete"}), "")) return failure;
            upload.completed = true;
            done(uploads, cat({"complete ", upload.id}));
        }
        return {};
    }

    // Each a new device of one of the accounts, taken in turn.
    std::vector<std::string> devices_tried;
    std::string connect_devices() {
        Stream& stream = streams[devices];
        for (int n = 0; n < kMaxDevices; ++n) {
            const auto device = dev::new_signing_key_pair();
            const std::string id = dev::key_id(device);
            devices_tried.push_back(id);
            stream.in_flight = id;
            MemberSocket socket(server->port(),
                                community.protocols(device_accounts[n % kDeviceAccounts], Json::object(), &device));
            if (!socket.upgraded()) return "refused";
            if (!socket.next_with("\"type\":\"snapshot\"")) return "no snapshot";
            done(devices, id);
        }
        return {};
    }
};

struct Moment {
    Kind kind;
    int count;
};

TEST(StoreCrash, AServerKilledUnderAMixedLoadKeepsWhatItAcknowledgedAndNothingUnsent) {
    const std::vector<Moment> moments = {
        {envelopes, 1}, {uploads, 2}, {devices, 1}, {commands, 4}, {uploads, 4}, {envelopes, 60}, {devices, 5},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(cat({"killed after ", std::to_string(moment.count), " x ", kKindNames[moment.kind]}));
        MixedLoad load;
        load.server = std::make_unique<twtest::Server>(load.community);
        ASSERT_TRUE(load.server->start()) << load.server->process().err();
        std::vector<std::thread> threads;
        threads.emplace_back([&] { load.run(envelopes, &MixedLoad::send_envelopes); });
        threads.emplace_back([&] { load.run(commands, &MixedLoad::send_commands); });
        threads.emplace_back([&] { load.run(uploads, &MixedLoad::upload_files); });
        threads.emplace_back([&] { load.run(devices, &MixedLoad::connect_devices); });
        const bool reached = twtest::eventually([&] { return load.acknowledged[moment.kind] >= moment.count; }, 120s);
        load.killed = true;
        load.server->process().signal(SIGKILL);
        ASSERT_TRUE(load.server->process().wait(30s).has_value());
        for (auto& thread : threads) thread.join();
        for (int kind = 0; kind < kKinds; ++kind)
            EXPECT_EQ(load.streams[kind].ended_early, "") << kKindNames[kind] << "s ended before the kill";
        ASSERT_TRUE(reached);

        // Reopened as a start would (the events read while it is open),
        // then checked as the check command does.
        Json state;
        std::vector<std::string> events;
        {
            auto store = load.community.open_store();
            state = store.document().state_json();
            for (const Json& event : store.document().events) {
                EXPECT_EQ(event["sequence"], events.size() + 1) << event.dump();
                events.push_back(event["id"].get<std::string>());
            }
            ASSERT_TRUE(store.close().has_value());
        }
        testing::internal::CaptureStdout();
        auto checked = tw::check_store(load.community.config_path());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(checked) << checked.error().message;

        // Envelopes: each acknowledged one, then perhaps the one in flight,
        // in order and without gaps.
        const Stream& sent = load.streams[envelopes];
        auto expected = sent.acknowledged;
        if (events.size() == expected.size() + 1 && sent.in_flight) expected.push_back(*sent.in_flight);
        EXPECT_EQ(events, expected);

        // The room's topic: the last acknowledged, or the one in flight.
        const std::string topic = state["rooms"][0]["topic"];
        const bool topic_in_flight = load.streams[commands].in_flight && topic == load.topic_in_flight;
        EXPECT_TRUE(topic == load.last_topic || topic_in_flight) << topic;

        // Uploads: each created one with at least its acknowledged chunks
        // and at most those sent, each of them whole on disk; one more only
        // when a creation was in flight, still empty.
        const Json& files = state.contains("files") ? state["files"] : Json::object();
        for (const auto& upload : load.upload_records) {
            ASSERT_TRUE(files.contains(upload.id)) << upload.id;
            const Json& record = files[upload.id];
            const std::uint64_t next = record["next"];
            EXPECT_TRUE(next == upload.acknowledged || next == upload.sent) << record.dump();
            EXPECT_EQ(record["written"], next * kWire);
            EXPECT_TRUE(record["complete"] == upload.completed || (upload.completing && record["complete"] == true));
            const int u = static_cast<int>(&upload - load.upload_records.data());
            for (std::uint64_t i = 0; i < next; ++i)
                EXPECT_TRUE(read_all(load.community.dir.path() / "files" / cat({upload.id, "-", std::to_string(i)})) ==
                            sealed(u, i, 1))
                    << upload.id << " chunk " << i;
        }
        const bool creating = load.streams[uploads].in_flight == "create";
        EXPECT_LE(files.size(), load.upload_records.size() + (creating ? 1 : 0)) << files.dump();
        for (const auto& [id, record] : files.items()) {
            if (std::none_of(load.upload_records.begin(), load.upload_records.end(),
                             [&](const auto& upload) { return upload.id == id; })) {
                EXPECT_EQ(record["next"], 0) << record.dump();
            }
        }

        // Devices: every acknowledged one, and none that never connected.
        std::set<std::string> devices_stored;
        for (const Json& device : state.value("devices", Json::array()))
            devices_stored.insert(device["id"].get<std::string>());
        for (const auto& id : load.streams[devices].acknowledged) EXPECT_TRUE(devices_stored.contains(id)) << id;
        const std::set<std::string> tried(load.devices_tried.begin(), load.devices_tried.end());
        for (const auto& id : devices_stored) EXPECT_TRUE(tried.contains(id)) << id;
    }
}

}  // namespace
