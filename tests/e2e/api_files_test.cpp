// File uploads and downloads against the real server, with curl over
// HTTP/1.1, cleartext HTTP/2 and HTTP/2 over TLS, and a server killed in the
// middle of a batch.

#include <signal.h>

#include <gtest/gtest.h>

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
#include "support/net.hpp"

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

// Joins its pieces; spelled out because g++ 12 warns falsely (-Wrestrict) on
// chains of string additions.
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const auto piece : pieces) out += piece;
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

}  // namespace
