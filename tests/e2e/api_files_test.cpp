// File uploads and downloads against the real server, with curl over
// HTTP/1.1, cleartext HTTP/2 and HTTP/2 over TLS, and a server killed in the
// middle of a batch.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "realtime_support.hpp"
#include "support/eventually.hpp"
#include "support/net.hpp"
#include "support/text_files.hpp"

namespace {

using namespace std::chrono_literals;
using namespace twtest;
using tw::Json;
namespace fs = std::filesystem;

constexpr std::uint64_t kChunk = 524'288;
constexpr std::uint64_t kWire = kChunk + 28;
constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";

// Chunk i of a file of `size` bytes as the client seals it: its length, and
// filled with a letter of its own so a stale or swapped chunk shows.
std::string sealed(std::uint64_t size, std::uint64_t index, std::uint64_t count = 1) {
    std::string out;
    for (std::uint64_t i = index; i < index + count; ++i)
        out.append(std::min(kChunk, size - i * kChunk) + 28, static_cast<char>('a' + i % 26));
    return out;
}

struct FilesCommunity : RealtimeCommunity {
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair member = dev::new_signing_key_pair();
    dev::SigningKeyPair reader = dev::new_signing_key_pair();

    FilesCommunity() {
        seed([&](Json& state) {
            state["ownerId"] = dev::key_id(owner);
            state["setupHash"] = nullptr;
            state["members"] = Json::array(
                {{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(member)}}, {{"id", dev::key_id(reader)}}});
            state["rooms"] = Json::array(
                {{{"id", "r1"},
                  {"type", "chat"},
                  {"overwrites", Json::array({{{"type", "member"},
                                               {"targetId", dev::key_id(reader)},
                                               {"deny", Json::array({"sendMessages"})}}})}}});
        });
    }
    fs::path files_dir() const { return dir.path() / "files"; }
};

struct Reply {
    std::string status, version, headers, body;
};

// One request with curl. `flags` choose the protocol; a body goes through
// a file so binary chunks pass unchanged; the reply's body comes back
// through a file too.
class Client {
public:
    Client(const Server& server, std::vector<std::string> flags, fs::path scratch)
        : server_(server), flags_(std::move(flags)), scratch_(std::move(scratch)) {}

    Reply call(const std::string& ticket, const std::string& method, const std::string& path,
               const std::string& body = "") {
        const fs::path in = scratch_ / "request.bin";
        const fs::path out = scratch_ / "reply.bin";
        fs::remove(out);
        std::vector<std::string> args = flags_;
        args.insert(args.end(), {"-X", method, "-H", cat({"Authorization: Bearer ", ticket}), "-D", "-", "-o",
                                 out.string(), "-w", "\n%{http_code} %{http_version}"});
        if (!body.empty()) {
            std::ofstream(in, std::ios::binary | std::ios::trunc) << body;
            args.insert(args.end(), {"--data-binary", cat({"@", in.string()})});
        }
        args.push_back(server_.url(path));
        const auto result = curl(args, 60s);
        const auto cut = result.out.rfind('\n');
        Reply reply;
        reply.headers = result.out.substr(0, cut);
        const std::string tail = result.out.substr(cut + 1);
        reply.status = tail.substr(0, tail.find(' '));
        reply.version = tail.substr(tail.find(' ') + 1);
        reply.body = read_all(out);
        return reply;
    }

private:
    const Server& server_;
    std::vector<std::string> flags_;
    fs::path scratch_;
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void upload_and_download(const FilesCommunity& community, Client& client, const std::string& version) {
    const std::string member = community.ticket(community.member);
    const std::string reader = community.ticket(community.reader);
    SCOPED_TRACE(version);

    auto limits = client.call(reader, "GET", "/files/limits");
    ASSERT_EQ(limits.status, "200") << limits.body;
    EXPECT_EQ(limits.version, version);
    EXPECT_EQ(Json::parse(limits.body)["uploadBatchChunks"], 8);

    const std::uint64_t size = 3 * kChunk + 7;  // 4 chunks
    auto created = client.call(member, "POST", "/files", Json{{"roomId", "r1"}, {"size", size}}.dump());
    ASSERT_EQ(created.status, "200") << created.body;
    const std::string id = Json::parse(created.body)["id"];
    const std::string ok = R"({"ok":true})";
    struct Step {
        std::string ticket, method, path, body, status, reply;
    };
    const std::vector<Step> steps = {
        {reader, "POST", "/files", Json{{"roomId", "r1"}, {"size", 1}}.dump(), "400", kGeneric},
        {member, "PUT", cat({"/files/", id, "/0/batch/3"}), cat({sealed(size, 0, 3), "x"}), "400", kGeneric},
        {member, "PUT", cat({"/files/", id, "/0/batch/3"}), sealed(size, 0, 3), "200", ok},
        {member, "PUT", cat({"/files/", id, "/2"}), sealed(size, 2), "400", kGeneric},
        {member, "GET", cat({"/files/", id, "/0"}), "", "400", kGeneric},
        {member, "PUT", cat({"/files/", upper(id), "/3"}), sealed(size, 3), "200", ok},
        {reader, "POST", cat({"/files/", id, "/complete"}), "", "400", kGeneric},
        {member, "POST", cat({"/files/urn:uuid:", id, "/complete"}), "", "200", ok},
        {member, "DELETE", cat({"/files/", id}), "", "400", kGeneric},
    };
    for (const auto& s : steps) {
        const auto r = client.call(s.ticket, s.method, s.path, s.body);
        EXPECT_EQ(r.status, s.status) << s.method << " " << s.path;
        EXPECT_EQ(r.body, s.reply) << s.method << " " << s.path;
    }
    for (std::uint64_t i = 0; i < 4; ++i) {
        const auto r = client.call(reader, "GET", cat({"/files/{", id, "}/", std::to_string(i)}));
        EXPECT_EQ(r.status, "200") << i;
        EXPECT_TRUE(r.body == sealed(size, i)) << i << ": " << r.body.size() << " bytes";
        for (const char* header : {"content-type: application/octet-stream", "content-disposition: attachment",
                                   "cache-control: no-store"})
            EXPECT_NE(upper(r.headers).find(upper(header)), std::string::npos) << header << "\n" << r.headers;
    }
    // A body past the front end's limit is refused before it is read, and
    // the client sees the refusal whatever the protocol (over HTTP/2 the
    // rest it still sends is taken and dropped, not met by a reset).
    const auto huge = client.call(member, "PUT", cat({"/files/", id, "/0/batch/8"}), std::string(5'242'881, 'z'));
    EXPECT_EQ(huge.status, "413");
    EXPECT_EQ(huge.version, version);
}

TEST(ApiFiles, UploadAndDownloadOverHttp1H2cAndTlsH2) {
    FilesCommunity community;
    const auto tls = make_tls_files(community.dir.path());
    TempDir scratch;
    {
        Server plain(community);
        ASSERT_TRUE(plain.start()) << plain.process().err();
        Client h1(plain, {"--http1.1"}, scratch.path());
        upload_and_download(community, h1, "1.1");
        Client h2c(plain, {"--http2-prior-knowledge"}, scratch.path());
        upload_and_download(community, h2c, "2");
        ASSERT_EQ(plain.interrupt(), 0);
    }
    ServeOptions options;
    options.tls = tls;
    Server secure(community, options);
    ASSERT_TRUE(secure.start()) << secure.process().err();
    Client h2(secure, {"-k", "--http2"}, scratch.path());
    upload_and_download(community, h2, "2");
    ASSERT_EQ(secure.interrupt(), 0);

    // Three complete uploads of 4 chunks, and nothing else in the directory.
    const Json files = community.stored_document().state["files"];
    ASSERT_EQ(files.size(), 3u);
    for (const auto& [id, record] : files.items()) {
        EXPECT_EQ(record["next"], 4);
        EXPECT_EQ(record["written"], record["reserved"]);
        EXPECT_TRUE(record["complete"]);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(community.files_dir()), fs::directory_iterator()), 12);
}

TEST(ApiFiles, AServerKilledMidBatchKeepsRecordAndFilesInAgreement) {
    FilesCommunity community;
    TempDir scratch;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    Client client(server, {"--http2-prior-knowledge"}, scratch.path());
    const std::string member = community.ticket(community.member);
    const std::uint64_t size = 16 * kChunk;
    auto created = client.call(member, "POST", "/files", Json{{"roomId", "r1"}, {"size", size}}.dump());
    ASSERT_EQ(created.status, "200") << created.body;
    const std::string id = Json::parse(created.body)["id"];
    ASSERT_EQ(client.call(member, "PUT", cat({"/files/", id, "/0/batch/8"}), sealed(size, 0, 8)).status, "200");

    // The second batch is on its way (or being written) when the server dies.
    std::ofstream(scratch.path() / "batch.bin", std::ios::binary) << sealed(size, 8, 8);
    ChildProcess sender({"/usr/bin/curl", "-s", "--http2-prior-knowledge", "-X", "PUT", "-H",
                         cat({"Authorization: Bearer ", member}), "--data-binary", cat({"@", (scratch.path() / "batch.bin").string()}),
                         server.url(cat({"/files/", id, "/8/batch/8"}))});
    std::this_thread::sleep_for(40ms);
    server.process().signal(SIGKILL);
    ASSERT_TRUE(server.process().wait(10s).has_value());
    (void)sender.wait(10s);

    const Json record = community.stored_document().state["files"][id];
    const std::uint64_t next = record["next"];
    ASSERT_TRUE(next == 8 || next == 16) << record.dump();
    EXPECT_EQ(record["written"], next * kWire);
    for (std::uint64_t i = 0; i < next; ++i)
        EXPECT_TRUE(read_all(community.files_dir() / cat({id, "-", std::to_string(i)})) == sealed(size, i)) << i;

    // After a restart the upload goes on from "next".
    ASSERT_TRUE(server.start()) << server.process().err();
    if (next == 8) {
        EXPECT_EQ(client.call(member, "PUT", cat({"/files/", id, "/8/batch/8"}), sealed(size, 8, 8)).status, "200");
    }
    EXPECT_EQ(client.call(member, "POST", cat({"/files/", id, "/complete"})).status, "200");
    for (std::uint64_t i = 0; i < 16; ++i)
        EXPECT_TRUE(client.call(member, "GET", cat({"/files/", id, "/", std::to_string(i)})).body == sealed(size, i)) << i;
    ASSERT_EQ(server.interrupt(), 0);
}

// A room as the layout keeps it.
Json room(const std::string& id, const std::string& name, const std::string& type) {
    return {{"id", id},
            {"name", name},
            {"type", type},
            {"topic", ""},
            {"position", 1},
            {"categoryId", nullptr},
            {"permissionsSynced", false},
            {"overwrites", Json::array()}};
}

// Sends one command over a socket session of `keys`: true when it succeeded.
bool command(const Server& server, const FilesCommunity& community, const dev::SigningKeyPair& keys,
             const Json& message) {
    const auto events = run_peer(PeerKind::python,
                                 peer_script(server, community.protocols(keys),
                                             Json::array({expect("snapshot"), send(message),
                                                          expect(R"("type":"success")", 10)})));
    for (const Json& reply : messages_of(events))
        if (reply.value("type", "") == "success") return true;
    return false;
}

// The owner kicks or bans (`action`) the member over a socket session:
// true once the server said it succeeded.
bool moderate(const Server& server, const FilesCommunity& community, const std::string& action) {
    const Json message{{"type", action}, {"userId", dev::key_id(community.member)}, {"reason", "spam"}};
    const auto events = run_peer(
        PeerKind::python,
        peer_script(server, community.protocols(community.owner),
                    Json::array({expect("snapshot"), send({{"type", "clientCapabilities"}, {"moderation", true}}),
                                 expect("snapshot"), send(message), expect(R"("type":"success")", 10)})));
    for (const Json& reply : messages_of(events))
        if (reply.value("type", "") == "success") return true;
    return false;
}

// A chunk of an upload whose member was kicked or banned since its last
// chunk is refused as any request of theirs is, and its file, which the
// record let the server write before it took the lock, is gone again: the
// record and the files still agree.
TEST(ApiFiles, AChunkRefusedAfterItsWriteLeavesNoFileBehind) {
    for (const std::string action : {"kickMember", "banMember"}) {
        SCOPED_TRACE(action);
        FilesCommunity community;
        TempDir scratch;
        Server server(community);
        ASSERT_TRUE(server.start()) << server.process().err();
        Client client(server, {"--http1.1"}, scratch.path());
        const std::string member = community.ticket(community.member);
        const std::uint64_t size = 3 * kChunk;
        auto created = client.call(member, "POST", "/files", Json{{"roomId", "r1"}, {"size", size}}.dump());
        ASSERT_EQ(created.status, "200") << created.body;
        const std::string id = Json::parse(created.body)["id"];
        ASSERT_EQ(client.call(member, "PUT", cat({"/files/", id, "/0"}), sealed(size, 0)).status, "200");

        ASSERT_TRUE(moderate(server, community, action));
        const auto refused = client.call(member, "PUT", cat({"/files/", id, "/1"}), sealed(size, 1));
        EXPECT_EQ(refused.status, "400");
        EXPECT_EQ(refused.body, kGeneric);
        EXPECT_FALSE(fs::exists(community.files_dir() / cat({id, "-1"})));
        ASSERT_EQ(server.interrupt(), 0);

        const Json record = community.stored_document().state["files"][id];
        EXPECT_EQ(record["next"], 1) << record.dump();
        EXPECT_EQ(record["written"], kWire);
        EXPECT_TRUE(read_all(community.files_dir() / cat({id, "-0"})) == sealed(size, 0));
    }
}

// Chunks sent one after another while the owner bans their member: each
// is recorded, or refused with no file left, and none is recorded once the
// ban was answered. However the two interleave, the record names exactly
// the chunks on disk.
TEST(ApiFiles, ChunksRacingABanAreRecordedOrRefusedWithTheirFiles) {
    FilesCommunity community;
    TempDir scratch;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    Client client(server, {"--http1.1"}, scratch.path());
    const std::string member = community.ticket(community.member);
    const std::uint64_t chunks = 16;
    const std::uint64_t size = chunks * kChunk;
    auto created = client.call(member, "POST", "/files", Json{{"roomId", "r1"}, {"size", size}}.dump());
    ASSERT_EQ(created.status, "200") << created.body;
    const std::string id = Json::parse(created.body)["id"];

    std::atomic<bool> banned{false};
    std::atomic<std::uint64_t> stored{0};
    std::thread uploader([&] {
        for (std::uint64_t i = 0; i < chunks; ++i) {
            // The last chunk waits for the ban: one chunk is always sent
            // after it was answered.
            if (i + 1 == chunks) {
                EXPECT_TRUE(twtest::eventually([&] { return banned.load(); }));
            }
            const bool after_ban = banned.load();
            const auto reply =
                client.call(member, "PUT", cat({"/files/", id, "/", std::to_string(i)}), sealed(size, i));
            if (reply.status != "200") {
                EXPECT_EQ(reply.status, "400") << i;
                EXPECT_EQ(reply.body, kGeneric) << i;
                return;
            }
            EXPECT_FALSE(after_ban) << i;
            stored = i + 1;
        }
    });
    ASSERT_TRUE(twtest::eventually([&] { return stored.load() > 0; }));
    EXPECT_TRUE(moderate(server, community, "banMember"));
    banned = true;
    uploader.join();
    ASSERT_EQ(server.interrupt(), 0);

    const std::uint64_t next = stored.load();
    ASSERT_LT(next, chunks);
    const Json record = community.stored_document().state["files"][id];
    EXPECT_EQ(record["next"], next) << record.dump();
    EXPECT_EQ(record["written"], next * kWire);
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const fs::path file = community.files_dir() / cat({id, "-", std::to_string(i)});
        EXPECT_TRUE(i < next ? read_all(file) == sealed(size, i) : !fs::exists(file)) << i;
    }
}

// Waits (up to a minute) until `path` is gone.
bool gone_soon(const fs::path& path) {
    return twtest::eventually([&] { return !fs::exists(path); });
}

// A community with a budget of 100,000,000 bytes, another member who uploads
// too, a call room ("lounge") and a side room ("corner") that allow
// temporary rooms, and a chat room ("side") to delete.
struct BudgetCommunity : FilesCommunity {
    dev::SigningKeyPair other = dev::new_signing_key_pair();
    static constexpr const char* kLounge = "0c000000-0000-4000-8000-000000000001";
    static constexpr const char* kCorner = "0c000000-0000-4000-8000-000000000002";
    static constexpr const char* kSide = "0c000000-0000-4000-8000-000000000003";

    BudgetCommunity() {
        seed([&](Json& state) {
            state["members"].push_back({{"id", dev::key_id(other)}});
            state["rooms"][0].update(room("r1", "general", "chat"));
            for (const char* id : {kLounge, kCorner}) {
                state["rooms"].push_back(room(id, id == std::string(kLounge) ? "lounge" : "corner", "call"));
                state["rooms"].back()["allowTemporaryRooms"] = true;
            }
            state["rooms"].push_back(room(kSide, "side", "chat"));
            state["fileLimits"] = {{"uploadsEnabled", true}, {"maxFileBytes", 0}, {"storageBytes", 100'000'000}};
        });
    }
};

// Creates uploads and sends their first chunks over HTTP/1.1.
struct Uploader {
    Client client;
    // The new upload's id; empty when it was refused.
    std::string create(const std::string& ticket, const std::string& room_id, std::uint64_t size) {
        const auto reply = client.call(ticket, "POST", "/files", Json{{"roomId", room_id}, {"size", size}}.dump());
        return reply.status == "200" ? Json::parse(reply.body)["id"].get<std::string>() : std::string();
    }
    std::string first_chunk(const std::string& ticket, const std::string& id, std::uint64_t size) {
        return client.call(ticket, "PUT", cat({"/files/", id, "/0"}), sealed(size, 0)).status;
    }
};

// That community's server, with an uploader and the two members' tickets.
struct BudgetServer {
    BudgetCommunity community;
    TempDir scratch;
    Server server{community};
    Uploader up{Client(server, {"--http1.1"}, scratch.path())};
    const std::string member = community.ticket(community.member);
    const std::string other = community.ticket(community.other);
};

TEST(ApiFiles, OneMemberCannotReserveTheWholeBudget) {
    BudgetServer run;
    ASSERT_TRUE(run.server.start()) << run.server.process().err();
    auto& [community, scratch, server, up, member, other] = run;
    // Nothing written, all of the budget reserved, would refuse everyone
    // else for a day; half of it is as much as one member may hold.
    EXPECT_EQ(up.create(member, "r1", 99'900'000), "");
    EXPECT_FALSE(up.create(member, "r1", 49'000'000).empty());
    // Everyone else still has room, if less of it.
    EXPECT_EQ(up.create(other, "r1", 35'000'000), "");
    EXPECT_FALSE(up.create(other, "r1", 10'000'000).empty());
    ASSERT_EQ(server.interrupt(), 0);
}

TEST(ApiFiles, TheUploadsOfARemovedRoomEndWithIt) {
    const std::string huddle = "0d000000-0000-4000-8000-000000000001";
    const std::string second_huddle = "0d000000-0000-4000-8000-000000000002";
    BudgetServer run;
    ASSERT_TRUE(run.server.start()) << run.server.process().err();
    auto& [community, scratch, server, up, member, other] = run;

    // An upload in a temporary room, which goes with its parent: its chunk
    // and its reservation go too.
    ASSERT_TRUE(command(server, community, community.member,
                        {{"type", "createTemporaryRoom"}, {"roomId", BudgetCommunity::kLounge}, {"newRoomId", huddle},
                         {"name", "mine"}}));
    const std::string held = up.create(member, huddle, 49'000'000);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(up.first_chunk(member, held, 49'000'000), "200");
    const std::string small = up.create(other, "r1", 10'000'000);
    ASSERT_FALSE(small.empty());
    ASSERT_TRUE(command(server, community, community.owner,
                        {{"type", "deleteRoom"}, {"roomId", BudgetCommunity::kLounge}, {"expectedName", "lounge"}}));
    EXPECT_TRUE(gone_soon(community.files_dir() / cat({held, "-0"})));
    const std::string large = up.create(other, "r1", 35'000'000);
    EXPECT_FALSE(large.empty());

    // A room a manager deletes.
    const std::string in_side = up.create(member, BudgetCommunity::kSide, 1'000'000);
    ASSERT_FALSE(in_side.empty());
    ASSERT_EQ(up.first_chunk(member, in_side, 1'000'000), "200");
    ASSERT_TRUE(command(server, community, community.owner,
                        {{"type", "deleteRoom"}, {"roomId", BudgetCommunity::kSide}, {"expectedName", "side"}}));
    EXPECT_TRUE(gone_soon(community.files_dir() / cat({in_side, "-0"})));

    // A temporary room the next start removes.
    ASSERT_TRUE(command(server, community, community.member,
                        {{"type", "createTemporaryRoom"}, {"roomId", BudgetCommunity::kCorner},
                         {"newRoomId", second_huddle}, {"name", "again"}}));
    const std::string in_huddle = up.create(member, second_huddle, 1'000'000);
    ASSERT_FALSE(in_huddle.empty());
    ASSERT_EQ(up.first_chunk(member, in_huddle, 1'000'000), "200");
    ASSERT_EQ(server.interrupt(), 0);
    ASSERT_TRUE(server.start()) << server.process().err();
    EXPECT_TRUE(gone_soon(community.files_dir() / cat({in_huddle, "-0"})));
    ASSERT_EQ(server.interrupt(), 0);

    // Only the other member's uploads are left, records and reservations.
    const Json files = community.stored_document().state["files"];
    std::vector<std::string> ids;
    for (const auto& [id, record] : files.items()) ids.push_back(id);
    std::vector<std::string> expected = {small, large};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}

}  // namespace
