// File uploads, downloads and the upload settings, called directly on a
// server context around a real store, with the chunk files on a real disk
// (and, for the disk-full cases, on a small tmpfs mounted for the test).

#include "media/files.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "community/room_removal.hpp"
#include "media/chunk_store.hpp"
#include "startup/routes.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;
namespace fs = std::filesystem;

// The manual clock starts at this second, so a new upload's "created" equals it exactly. Tests age
// an upload by advancing the clock or by writing an earlier "created" into the record.
constexpr std::int64_t kNow = 1'800'000'000;
// The plain bytes one chunk carries, 524,288. Sealing adds 28 bytes to each chunk, so a full one
// is 524,316 bytes on the wire and on disk.
constexpr std::uint64_t kChunk = tw::kUploadChunkBytes;
constexpr std::uint64_t kWire = tw::kChunkWireBytes;

const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kMember = "tw_" + std::string(64, 'b');
const std::string kReader = "tw_" + std::string(64, 'c');
// Not listed in the community's members, so requests under this id meet the membership check.
const std::string kStranger = "tw_" + std::string(64, 'd');

// r1: a chat where the reader may look but not write; r2: a call room; r3: a
// room of another type; r4: a chat the reader cannot see.
Json community() {
    // The order of the rooms matters: the download test edits and erases r4 as element 3 of
    // "rooms". A room added before it would shift that index.
    return Json{
        {"ownerId", kOwner},
        {"members", Json::array({Json{{"id", kOwner}}, Json{{"id", kMember}}, Json{{"id", kReader}}})},
        {"rooms",
         Json::array({Json{{"id", "r1"},
                           {"type", "chat"},
                           {"overwrites", Json::array({Json{{"type", "member"},
                                                            {"targetId", kReader},
                                                            {"deny", Json::array({"sendMessages"})}}})}},
                      Json{{"id", "r2"}, {"type", "call"}}, Json{{"id", "r3"}, {"type", "board"}},
                      Json{{"id", "r4"},
                           {"type", "chat"},
                           {"overwrites", Json::array({Json{{"type", "member"},
                                                            {"targetId", kReader},
                                                            {"deny", Json::array({"viewChannel"})}}})}}})},
    };
}

// Sealed chunk bytes as a client would send them: chunk i of any upload is
// filled with the letter 'a' + i % 26, so a swapped or stale chunk shows.
std::string sealed(std::uint64_t size, std::uint64_t index, std::uint64_t count = 1) {
    // Each chunk's length is asked for separately, so a short last chunk comes out short. For a
    // file of kChunk + 1 bytes, indexes 0 and 1 give 524,316 times 'a' followed by 29 times 'b'.
    // Letters repeat after 26 chunks, more than these tests store for one upload.
    std::string out;
    for (std::uint64_t i = index; i < index + count; ++i)
        out.append(tw::sealed_batch_length(size, i, 1), static_cast<char>('a' + i % 26));
    return out;
}

// A server context with its store, clock and thread pool, plus helpers that send requests through
// the route table and read or change the stored state directly. Members are destroyed in reverse
// order of declaration, so their order here is also the shutdown order.
struct Files {
    // Declared first and so destroyed last: the context keeps its store and chunk files under this
    // directory.
    twtest::TempDir dir;
    // The context's clock, declared before the runtime and the context so
    // that they go first.
    twtest::ManualWallClock clock{std::chrono::seconds(kNow)};
    // Declared before the context, whose blocking work (the files' reads and
    // writes, the store's writer) runs on its pool: its end waits for that
    // work before its threads and executors go.
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(2));
    std::shared_ptr<tw::ServerContext> context;
    // The body of the latest chunk download. Other replies leave it alone, so check that call()
    // returned "bytes: " before comparing it.
    std::string last_chunk;

    explicit Files(const Json& extra = community()) {
        // Only the wall clock is manual, and upload expiry follows it. The monotonic clock is the
        // real one.
        context = twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), extra,
                                       tw::steady_monotonic_clock(), clock, runtime->blocking());
    }
    fs::path files_dir() const { return dir.path() / "files"; }

    // "error: <message>", "bytes: <length>" for a chunk, or the JSON reply,
    // from the route table's row for the request.
    std::string call(const std::string& member, const std::string& method, const std::string& path,
                     const std::string& body = "") {
        const tw::RouteMatch match = tw::find_route(method, path);
        // This text lacks the "error: " prefix, so a request the table turns away cannot pass for
        // a refusal by a handler, and a test expecting one fails.
        if (match.route == nullptr || !match.route->shape.allows(method)) return "refused by the route table";
        tw::ApiRequest request;
        request.method = method;
        request.path = path;
        request.captures = match.captures;
        request.body = body;
        // The ticket is filled in directly, so no sign-in takes place here. Whether the named
        // member belongs to the community is left to the handler.
        request.ticket = tw::VerifiedTicket{member, Json::object(), 0};
        // The handler runs on the runtime. The lambda holds the request and the match by
        // reference, and both stay alive because this function waits here for the result.
        auto result = twtest::run_on<tw::Result<tw::HttpResponse>>(
            *runtime, [&] { return match.route->api(*context, request); });
        if (!result) return "error: " + result.error().message;
        // The content type tells a chunk from a JSON reply. Only the length of a chunk is
        // returned, which keeps half a megabyte of letters out of a failure message; the bytes
        // themselves go to last_chunk.
        if (result->headers.get("content-type") == "application/octet-stream") {
            last_chunk = result->body;
            return "bytes: " + std::to_string(last_chunk.size());
        }
        return result->body;
    }
    // A new upload's id; fails the test when creation fails.
    std::string create(std::uint64_t size, const std::string& room = "r1", const std::string& member = kMember) {
        const auto reply = call(member, "POST", "/files", Json{{"roomId", room}, {"size", size}}.dump());
        // Parsing with exceptions off turns a refusal such as "error: Invalid size" into a
        // discarded value. That contains no "id", so the expectation below fails and prints the
        // server's reply.
        const auto parsed = Json::parse(reply, nullptr, false);
        EXPECT_TRUE(parsed.contains("id")) << reply;
        return parsed.value("id", "");
    }
    std::string put(const std::string& id, std::uint64_t size, std::uint64_t index, std::uint64_t count,
                    const std::string& member = kMember) {
        // A single chunk goes to the plain path and any other count to the batch path, so both
        // forms of the store route are exercised. Index 8 with count 1 gives "/files/<id>/8", with
        // count 8 "/files/<id>/8/batch/8".
        const std::string path = "/files/" + id + "/" + std::to_string(index) +
                                 (count == 1 ? "" : "/batch/" + std::to_string(count));
        // The body is built from the size passed in, which must be the size the upload was created
        // with, or the chunk lengths will not match.
        return call(member, "PUT", path, sealed(size, index, count));
    }

    // Returns a snapshot as JSON: changing it does not change the store, and the lock is released
    // on return. Do not call this while holding a guard from lock(), since it takes the same lock.
    Json document() {
        auto guard = lock();
        return (*guard)->store.document().state_json();
    }
    // Gives null when there is no record under that id. The id must be the form create() returned,
    // as it is used as the key.
    Json record(const std::string& id) { return document()["files"].value(id, Json()); }
    std::optional<tw::ServerStateLock::Guard> lock() {
        // Retries without pause or limit, because pool threads may hold the state for a moment. A
        // caller that already holds a guard would spin here forever.
        for (;;)
            if (auto guard = context->server_state.try_lock()) return guard;
    }
    // Changes the stored state behind the routes' backs, for situations that are slow or
    // impossible to reach by requests. The lock is held while the callback runs, so the callback
    // must work on the Json it is given and not call document(), record() or edit().
    void edit(const std::function<void(Json&)>& change) {
        auto guard = lock();
        // The change is made on a copy, so the store keeps its current document until the commit
        // below replaces it.
        auto next = (*guard)->store.document();
        // Edited whole: the parts held beside the state among its keys.
        next.state = next.state_json();
        // Those parts are in the state now, so leaving them here as well would hold them twice.
        next.lists = {};
        change(next.state);
        // A fatal assertion leaves only this function, not the test that called it. The test goes
        // on with the old state and is marked as failed.
        ASSERT_TRUE(tw::commit_change((*guard)->store, std::move(next)).has_value());
    }
    // True for a directory of that name too. The id must be in its canonical lowercase form, which
    // is how chunk files are named.
    bool chunk_exists(const std::string& id, std::uint64_t index) const {
        return fs::exists(files_dir() / (id + "-" + std::to_string(index)));
    }
    // The names are sorted because a directory iterator has no fixed order. The sort is by text,
    // so "-10" comes before "-2". If the directory does not exist yet the result is empty.
    std::vector<std::string> file_names() const {
        std::vector<std::string> out;
        if (fs::exists(files_dir()))
            for (const auto& entry : fs::directory_iterator(files_dir())) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

const std::string kOk = R"({"ok":true})";

// Checks the arithmetic that the other tests build on. For kChunk + 1 bytes there are two chunks:
// 524,289 plain bytes plus 2 times 28 makes 524,345 reserved. The batch holding both is that long
// as well, and the second chunk alone is 1 + 28 = 29.
TEST(FileGeometry, ChunkCountsReservationsAndBatchLengths) {
    struct Case {
        std::uint64_t size, index, count;
        std::uint64_t chunks, reserved, batch;
    };
    // The last row covers the largest upload. Its 17,179,869,184 chunks are 2^34, more than 32
    // bits hold, so a narrower type anywhere in these functions would show.
    const std::vector<Case> cases = {
        {1, 0, 1, 1, 29, 29},
        {kChunk, 0, 1, 1, kWire, kWire},
        {kChunk + 1, 0, 2, 2, 524'345, 524'345},
        {kChunk + 1, 1, 1, 2, 524'345, 29},
        // 20 chunks, the last one of 5 bytes: a batch of 4 at index 16.
        {19 * kChunk + 5, 16, 4, 20, 19 * kChunk + 5 + 20 * 28, 3 * kWire + 33},
        {tw::kMaxUploadSize, 0, 8, 17'179'869'184, tw::kMaxUploadSize + 28 * 17'179'869'184, 8 * kWire},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::upload_chunk_count(c.size), c.chunks) << c.size;
        EXPECT_EQ(tw::upload_reserved_bytes(c.size), c.reserved) << c.size;
        EXPECT_EQ(tw::sealed_batch_length(c.size, c.index, c.count), c.batch) << c.size;
    }
}

// The file path is built from the parsed id, not from the text of the request. All accepted
// spellings of one id must therefore lead to the same file, or a chunk stored under one spelling
// would be missing under another.
TEST(ChunkNames, EveryUuidFormNamesTheSameFileAndNothingElseParses) {
    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The accepted forms: hyphenated in either case, bare digits, braces, and the "urn:uuid:"
    // prefix. The digits may be upper case in the last form, but the prefix may not, as the
    // refused list shows.
    for (const std::string& text : {canonical, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                   std::string("0f8fad5bd9cb469fa16570867728950e"),
                                   std::string("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                                   std::string("urn:uuid:0F8FAD5B-d9cb-469f-a165-70867728950e")}) {
        auto id = tw::UploadId::parse(text);
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(tw::chunk_file_path("/d/files", *id, 3), fs::path("/d/files/" + canonical + "-3")) << text;
    }
    // Refused are empty text, path steps before or after an id, an id one digit short, an unclosed
    // brace, an upper-case URN prefix and a percent-encoded slash.
    for (const std::string& text : {std::string(""), std::string(".."), std::string("../" + canonical),
                                   canonical + "/..", std::string("0f8fad5b-d9cb-469f-a165-70867728950"),
                                   std::string("{0f8fad5b-d9cb-469f-a165-70867728950e"),
                                   std::string("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"),
                                   std::string("0f8fad5b%2Fd9cb-469f-a165-70867728950e")})
        EXPECT_FALSE(tw::UploadId::parse(text).has_value()) << text;
}

TEST(ChunkStore, AFailingSecondChunkRemovesTheBatchAndRemovalStopsAtRealErrors) {
    twtest::TempDir dir;
    const auto id = *tw::UploadId::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    // A leftover at index 0 is replaced; a directory where chunk 1 goes
    // cannot be, so the batch fails there and its first file goes again.
    std::ofstream(tw::chunk_file_path(dir.path(), id, 0)) << "stale";
    // The entry inside makes the directory non-empty, so neither a rename over it nor a plain
    // delete can get rid of it.
    fs::create_directories(tw::chunk_file_path(dir.path(), id, 1) / "x");
    // One full chunk and a 29-byte tail. The store splits a body at every kWire bytes, so this
    // counts as two chunks, which is the number the successful write returns.
    const std::string body = std::string(kWire, 'a') + std::string(29, 'b');
    EXPECT_FALSE(tw::write_chunk_batch(dir.path(), id, 0, body).has_value());
    // The stale file is gone too: a failed batch does not bring back what it replaced.
    EXPECT_FALSE(fs::exists(tw::chunk_file_path(dir.path(), id, 0)));

    // With the obstacle gone, the same batch at the same index succeeds, so the failure left
    // nothing behind that blocks a retry.
    fs::remove_all(tw::chunk_file_path(dir.path(), id, 1));
    auto written = tw::write_chunk_batch(dir.path(), id, 0, body);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(*tw::read_chunk(dir.path(), id, 0), std::string(kWire, 'a'));
    EXPECT_EQ(*tw::read_chunk(dir.path(), id, 1), std::string(29, 'b'));

    // Removal reaches next + 8 and skips missing files; a chunk name that
    // cannot be deleted stops it with the system's error.
    std::ofstream(tw::chunk_file_path(dir.path(), id, 9)) << "beyond next";
    // With next = 2 the removal covers indexes 0 to 9, since the end, 2 + 8 = 10, is not included.
    // Eight is the largest batch, so one started at next can leave files no further than next + 7.
    std::ofstream(tw::chunk_file_path(dir.path(), id, 10)) << "beyond the margin";
    fs::create_directories(tw::chunk_file_path(dir.path(), id, 5) / "x");
    // Fails at index 5. Chunk 0 is already deleted by then, as the next line checks, so a failed
    // removal can be partly done.
    EXPECT_FALSE(tw::remove_upload_chunks(dir.path(), id, 2).has_value());
    EXPECT_FALSE(fs::exists(tw::chunk_file_path(dir.path(), id, 0)));
    fs::remove_all(tw::chunk_file_path(dir.path(), id, 5));
    // Calling it again finishes the job: files removed by the first attempt are merely missing,
    // and missing files are skipped.
    EXPECT_TRUE(tw::remove_upload_chunks(dir.path(), id, 2).has_value());
    EXPECT_FALSE(fs::exists(tw::chunk_file_path(dir.path(), id, 9)));
    EXPECT_TRUE(fs::exists(tw::chunk_file_path(dir.path(), id, 10)));
}

// Follows one upload from creation through storing and completing to download. Until the upload is
// completed no chunk can be read, even those already on disk.
TEST(FileUploads, AFileGoesUpInBatchesAndComesBackChunkByChunkUnderAnyIdForm) {
    Files f;
    // Nine full chunks and one of 100 bytes, so 10 times 28 = 280 bytes are reserved on top of the
    // size.
    const std::uint64_t size = 9 * kChunk + 100;  // 10 chunks
    const std::string id = f.create(size);
    EXPECT_EQ(f.record(id), (Json{{"created", kNow}, {"room", "r1"}, {"owner", kMember}, {"size", size},
                                  {"reserved", size + 280}, {"written", 0}, {"next", 0}, {"complete", false}}));
    EXPECT_EQ(f.put(id, size, 0, 8), kOk);
    EXPECT_EQ(f.put(id, size, 8, 1), kOk);
    EXPECT_EQ(f.call(kMember, "GET", "/files/" + id + "/0"), "error: File unavailable");
    // Nine of ten chunks are stored, so completion is still refused.
    EXPECT_EQ(f.call(kMember, "POST", "/files/" + id + "/complete"), "error: Upload incomplete");
    EXPECT_EQ(f.put(id, size, 9, 1), kOk);
    EXPECT_EQ(f.record(id)["next"], 10);
    // Once the last chunk is in, the bytes written equal the bytes reserved, 28 per chunk
    // included.
    EXPECT_EQ(f.record(id)["written"], size + 280);
    // Every chunk is there now, but the reader did not start this upload. The refusal has the same
    // wording as for missing chunks.
    EXPECT_EQ(f.call(kReader, "POST", "/files/" + id + "/complete"), "error: Upload incomplete");
    EXPECT_EQ(f.call(kMember, "POST", "/files/" + id + "/complete"), kOk);
    // Completing twice succeeds, so a client that lost the first reply can send the request again.
    EXPECT_EQ(f.call(kMember, "POST", "/files/" + id + "/complete"), kOk);
    EXPECT_TRUE(f.record(id)["complete"]);

    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = id;
    std::erase(bare, '-');
    // The loop below takes these in turn by i % 5, so each form fetches two of the ten chunks. The
    // index is sent with a leading "+", which the number parser accepts.
    const std::vector<std::string> forms = {id, upper, bare, "{" + id + "}", "urn:uuid:" + id};
    for (std::uint64_t i = 0; i < 10; ++i) {
        // A reader needs only "viewChannel".
        EXPECT_EQ(f.call(kReader, "GET", "/files/" + forms[i % forms.size()] + "/+" + std::to_string(i)),
                  "bytes: " + std::to_string(i == 9 ? 128 : kWire));
        // Compares the bytes as well as the length. Chunks 0 to 8 are equally long, so only their
        // letters tell them apart.
        EXPECT_EQ(f.last_chunk, sealed(size, i)) << i;
    }
    // Nothing but the ten chunk files is in the directory.
    EXPECT_EQ(f.file_names().size(), 10u);
    EXPECT_EQ(f.file_names().front(), id + "-0");

    // Complete uploads never expire, and can be neither cancelled nor stored to.
    f.clock.advance(std::chrono::hours(48));
    EXPECT_EQ(f.call(kMember, "GET", "/files/" + id + "/9"), "bytes: 128");
    EXPECT_EQ(f.call(kMember, "DELETE", "/files/" + id), "error: Only your unfinished uploads can be cancelled");
    // Ten chunks have indexes 0 to 9, so 10 is the first one out of range.
    EXPECT_EQ(f.call(kReader, "GET", "/files/" + id + "/10"), "error: Invalid chunk");
}

// The rows run in order against one server. A refused row must leave nothing behind, while each
// "id" row adds a reservation that the following rows count on.
TEST(FileUploads, CreationChecksInOrder) {
    Files f;
    // Both limits are far below one chunk, so the sums in the table stay small. The file limit
    // applies to the plain size, the storage budget to the sealed size.
    f.edit([](Json& state) { state["fileLimits"] = {{"maxFileBytes", 1000}, {"storageBytes", 3000}}; });
    struct Case {
        std::string member;
        std::string body;
        std::string result;  // "id" for a new upload
    };
    // The budget rows in numbers: 1000 + 28 = 1,028 fits under 3,000 / 2 = 1,500; 528 more would
    // make 1,556; 472 makes exactly 1,500. For the owner 1,500 is left, half of it is 750, so 723
    // + 28 = 751 fails and 722 + 28 = 750 fits.
    const std::vector<Case> cases = {
        {kStranger, R"({"roomId":"r1","size":1})", "error: Membership required"},
        {kMember, "{", "error: "},
        {kMember, R"({"roomId":"r9","size":1})", "error: Channel access denied"},
        {kMember, R"({"roomId":"r3","size":1})", "error: Channel access denied"},
        {kReader, R"({"roomId":"r1","size":1})", "error: Channel access denied"},
        {kReader, R"({"roomId":"r4","size":1})", "error: Channel access denied"},
        {kMember, R"({"roomId":1,"size":1})", "error: Channel access denied"},
        {kMember, R"({"roomId":"r1","size":0})", "error: Invalid size"},
        {kMember, R"({"roomId":"r1","size":-1})", "error: Invalid size"},
        {kMember, R"({"roomId":"r1","size":1.0})", "error: Invalid size"},
        {kMember, R"({"roomId":"r1","size":"1"})", "error: Invalid size"},
        {kMember, R"({"roomId":"r1","size":9007199254740992})", "error: Invalid size"},
        {kMember, R"({"roomId":"r1","size":1001})", "error: File exceeds server limit"},
        // One member's unfinished uploads hold at most half of what the
        // others leave of the 3,000: 1,028 reserved, then 528 more is too
        // much and 472 (1,500 in all) just fits.
        {kMember, R"({"roomId":"r1","size":1000})", "id"},
        {kMember, R"({"roomId":"r2","size":500})", "error: Storage budget exhausted"},
        {kMember, R"({"roomId":"r2","size":444})", "id"},
        {kMember, R"({"roomId":"r1","size":1})", "error: Storage budget exhausted"},
        // Another member still has room: half of the 1,500 left.
        {kOwner, R"({"roomId":"r1","size":723})", "error: Storage budget exhausted"},
        {kOwner, R"({"roomId":"r1","size":722})", "id"},
    };
    for (const auto& c : cases) {
        const auto reply = f.call(c.member, "POST", "/files", c.body);
        if (c.result == "id") EXPECT_TRUE(reply.starts_with(R"({"id":")")) << c.body << " " << reply;
        else EXPECT_TRUE(reply.starts_with(c.result)) << c.body << " " << reply;
    }
    // The three accepted rows: 1,028 + 472 + 750.
    EXPECT_EQ(tw::used_upload_bytes(tw::StateRef(f.document())), 2250u);
}

// The limit counts unfinished uploads of one member. Completing or cancelling an upload takes it
// out of the count, and so does the purge of an orphaned one at the next creation.
TEST(FileUploads, TenUnfinishedUploadsPerMemberAndAnOrphanEndsAtTheNextCreation) {
    Files f;
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(f.create(1));
    EXPECT_EQ(f.call(kMember, "POST", "/files", R"({"roomId":"r1","size":1})"), "error: Too many unfinished uploads");
    // The limit is per member, so the owner can still create one while the other member is full.
    // 36 is the length of a hyphenated UUID, here and below.
    EXPECT_EQ(f.create(1, "r1", kOwner).size(), 36u);
    // Completing one frees a place; cancelling another frees one more.
    EXPECT_EQ(f.put(ids[0], 1, 0, 1), kOk);
    EXPECT_EQ(f.call(kMember, "POST", "/files/" + ids[0] + "/complete"), kOk);
    EXPECT_EQ(f.call(kMember, "DELETE", "/files/" + ids[1]), kOk);
    // Two places were freed, so two creations succeed and the next is refused again.
    EXPECT_EQ(f.create(1).size(), 36u);
    EXPECT_EQ(f.create(1).size(), 36u);
    EXPECT_EQ(f.call(kMember, "POST", "/files", R"({"roomId":"r1","size":1})"), "error: Too many unfinished uploads");
    // An orphaned upload (its room was removed) is unavailable to every
    // route, and the next creation ends it, freeing its place.
    f.edit([&](Json& state) { state["files"][ids[2]]["orphaned"] = true; });
    for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/0"}, {"POST", "/complete"}, {"DELETE", ""}, {"GET", "/0"}})
        EXPECT_EQ(f.call(kMember, method, "/files/" + ids[2] + suffix, method == "PUT" ? sealed(1, 0) : ""),
                  "error: File unavailable")
            << method;
    // The member was at ten. This creation first ends the orphan, leaving nine, and then takes the
    // tenth place itself, which is why the one after it is refused.
    EXPECT_EQ(f.create(1).size(), 36u);
    EXPECT_FALSE(f.document()["files"].contains(ids[2]));
    EXPECT_EQ(f.call(kMember, "POST", "/files", R"({"roomId":"r1","size":1})"), "error: Too many unfinished uploads");
}

// A store is accepted only from the member who started the upload, at exactly the index held in
// "next", and with exactly the expected number of bytes. Each refused request here breaks one of
// the rules for path, batch, owner, index or length, and must change neither the record nor the
// files.
TEST(FileUploads, StoreRequestsAreRefusedWithoutTouchingStoredChunks) {
    Files f;
    const std::uint64_t size = 19 * kChunk + 5;  // 20 chunks
    const std::string id = f.create(size);
    // Leaves "next" at 8, the one index the upload will accept now.
    ASSERT_EQ(f.put(id, size, 0, 8), kOk);
    const std::string base = "/files/" + id;
    struct Case {
        std::string member, method, path, body, result;
    };
    // Chunk 7 is already stored and chunk 9 would leave a gap, so both are refused. A batch of 5
    // at index 16 would reach chunk 20, one past the last, and 9 is over the largest batch of 8.
    // Bodies one byte too short or too long are refused whole.
    const std::vector<Case> cases = {
        {kMember, "PUT", base + "/8/batch/0", "", "error: Invalid batch size"},
        {kMember, "PUT", base + "/8/batch/9", sealed(size, 8, 8), "error: Invalid batch size"},
        {kMember, "PUT", base + "/16/batch/5", "", "error: Invalid batch size"},
        {kMember, "PUT", base + "/8/batch/x", "", "error: invalid digit found in string"},
        {kMember, "PUT", base + "/8/bulk/2", "", "error: Invalid path"},
        {kMember, "PUT", base + "/8/batch", "", "error: Invalid path"},
        {kMember, "GET", base + "/8/batch/2", "", "error: Invalid path"},
        {kMember, "PUT", base + "/7", sealed(size, 7), "error: Upload closed"},
        {kMember, "PUT", base + "/9", sealed(size, 9), "error: Upload closed"},
        {kOwner, "PUT", base + "/8", sealed(size, 8), "error: Upload closed"},
        {kMember, "PUT", base + "/8/batch/2", sealed(size, 8, 2).substr(1), "error: Invalid chunk size"},
        {kMember, "PUT", base + "/8/batch/2", sealed(size, 8, 2) + "x", "error: Invalid chunk size"},
        {kMember, "PUT", base + "/20", sealed(size, 19), "error: Invalid chunk"},
        {kMember, "PUT", base + "/", "", "error: cannot parse integer from empty string"},
        {kMember, "PUT", base + "/complete", "", "error: invalid digit found in string"},
        {kMember, "GET", base, "", "error: Missing chunk"},
        {kMember, "POST", base + "/0", "", "error: File unavailable"},
        {kMember, "DELETE", base + "/0", "", "error: File unavailable"},
        {kMember, "PATCH", base + "/0", "", "error: File unavailable"},
        {kMember, "GET", "/files/" + tw::new_uuid_v4() + "/0", "", "error: File unavailable"},
        {kMember, "GET", "/files/" + id.substr(1) + "/0", "", "error: invalid "},
        {kMember, "GET", "/files/../0", "", "error: invalid "},
        {kMember, "GET", "/files/../../community.sqlite3/0", "", "error: Invalid path"},
        {kMember, "GET", "/files", "", "error: Invalid path"},
    };
    // Compared by prefix, since two rows give only the start of the id parser's message.
    for (const auto& c : cases)
        EXPECT_TRUE(f.call(c.member, c.method, c.path, c.body).starts_with(c.result)) << c.method << " " << c.path;
    EXPECT_EQ(f.record(id)["next"], 8);
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_TRUE(f.chunk_exists(id, i)) << i;
    EXPECT_FALSE(f.chunk_exists(id, 8));
    // The upload carries on from 8 as if the refused requests had not been sent: 8 more make 16,
    // and the final batch of 4 makes 20.
    EXPECT_EQ(f.put(id, size, 8, 8), kOk);
    EXPECT_EQ(f.put(id, size, 16, 4), kOk);
    EXPECT_EQ(f.record(id)["next"], 20);
    EXPECT_EQ(f.record(id)["written"], f.record(id)["reserved"]);
}

TEST(FileUploads, AChunkIndexPastThirtyTwoBitsIsRefusedAsTheRouteRefusesIt) {
    Files f;
    const std::string id = f.create(kChunk);
    // The largest upload has 2^34 chunks; this one waits for chunk 2^32,
    // which the route's u32 capture does not take.
    f.edit([&](Json& state) {
        // Written straight into the record, because reaching this point through requests would
        // take 2^32 stored chunks. The index then matches "next", so the range of the route's
        // number is what stands in the way.
        state["files"][id]["size"] = tw::kMaxUploadSize;
        state["files"][id]["next"] = 4'294'967'296ull;
    });
    const std::string base = "/files/" + id;
    // Exactly the length chunk 2^32 should have, so the refusal cannot come from a wrong body
    // size.
    const std::string body = sealed(tw::kMaxUploadSize, 4'294'967'296ull);
    const std::string too_large = "error: number too large to fit in target type";
    struct Case {
        std::string method, path, body, result;
    };
    // A leading "+" and leading zeros are accepted as part of a number, so "+04294967296" is read
    // as 2^32 and then found too large. 18446744073709551616 is 2^64, which does not fit in 64
    // bits either, and gets the same message.
    const std::vector<Case> cases = {
        {"PUT", base + "/4294967296", body, too_large},
        {"PUT", base + "/+04294967296/batch/1", body, too_large},
        {"GET", base + "/4294967296", "", too_large},
        {"PUT", base + "/18446744073709551616", body, too_large},
        // The largest index the route takes goes on to the upload's checks.
        {"PUT", base + "/4294967295", body, "error: Upload closed"},
        {"GET", base + "/4294967295", "", "error: File unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.call(kMember, c.method, c.path, c.body), c.result) << c.method << " " << c.path;
    EXPECT_EQ(f.record(id)["next"], 4'294'967'296ull);
    EXPECT_FALSE(f.chunk_exists(id, 4'294'967'296ull));
    EXPECT_TRUE(f.file_names().empty());
}

TEST(FileUploads, AFailedSecondChunkLeavesNeitherFilesNorRecordChanges) {
    Files f;
    // Chunk 0 is committed on its own first. The batch of chunks 1 and 2 then fails at its second
    // file, which separates what this batch wrote from what was stored earlier.
    const std::uint64_t size = 3 * kChunk;
    const std::string id = f.create(size);
    ASSERT_EQ(f.put(id, size, 0, 1), kOk);
    const Json before = f.record(id);
    // Where chunk 2 goes, a directory that cannot be replaced.
    fs::create_directories(f.files_dir() / (id + "-2") / "x");
    EXPECT_TRUE(f.put(id, size, 1, 2).starts_with("error: ")) << "the write must fail";
    // The whole record is compared, so a change to "written" shows as well as one to "next".
    EXPECT_EQ(f.record(id), before);
    EXPECT_FALSE(f.chunk_exists(id, 1));
    // Only the failing batch's own files are taken back. Chunk 0 belongs to an earlier commit that
    // the record still counts.
    EXPECT_TRUE(f.chunk_exists(id, 0));
    fs::remove_all(f.files_dir() / (id + "-2"));
    // "next" stayed at 1, so the same batch can be sent again once the obstacle is gone.
    EXPECT_EQ(f.put(id, size, 1, 2), kOk);
    EXPECT_EQ(f.record(id)["next"], 3);
}

TEST(FileUploads, DisabledUploadsStopStoresButNotCancelsDownloadsOrSettings) {
    Files f;
    const std::string id = f.create(2 * kChunk);
    // Switches uploads off while one is unfinished. The two zeros mean no limit, so the refusals
    // below come from the switch alone.
    f.edit([](Json& state) {
        state["fileLimits"] = {{"uploadsEnabled", false}, {"maxFileBytes", 0}, {"storageBytes", 0}};
    });
    const std::string disabled = "error: File uploads are disabled on this server";
    EXPECT_EQ(f.put(id, 2 * kChunk, 0, 1), disabled);
    EXPECT_EQ(f.call(kMember, "POST", "/files", R"({"roomId":"r1","size":1})"), disabled);
    EXPECT_EQ(f.call(kMember, "POST", "/files/" + id + "/complete"), disabled);
    EXPECT_FALSE(f.chunk_exists(id, 0));
    // Cancelling, downloading and the settings still work.
    EXPECT_TRUE(f.call(kMember, "GET", "/files/limits").starts_with(R"({"availableBytes":)"));
    EXPECT_EQ(f.call(kMember, "DELETE", "/files/" + id), kOk);
    // The cancel removed the record, so a second one finds no upload.
    EXPECT_EQ(f.call(kMember, "DELETE", "/files/" + id), "error: File unavailable");
}

// Creation purges before it reads the request body, so even a body that is not JSON triggers it.
// Ended are unfinished uploads older than a day and all orphaned ones, complete or not. Complete
// uploads in a room that still exists stay, whatever their age.
TEST(FileUploads, ExpiredUploadsAndThoseOfRemovedRoomsArePurgedByTheNextCreationEvenAMalformedOne) {
    Files f;
    const std::string old_id = f.create(2 * kChunk);
    const std::string edge_id = f.create(1);
    const std::string orphan_id = f.create(1);
    const std::string done_id = f.create(1);
    const std::string done_orphan_id = f.create(1);
    ASSERT_EQ(f.put(old_id, 2 * kChunk, 0, 1), kOk);
    ASSERT_EQ(f.put(done_id, 1, 0, 1), kOk);
    ASSERT_EQ(f.call(kMember, "POST", "/files/" + done_id + "/complete"), kOk);
    ASSERT_EQ(f.put(done_orphan_id, 1, 0, 1), kOk);
    ASSERT_EQ(f.call(kMember, "POST", "/files/" + done_orphan_id + "/complete"), kOk);
    f.edit([&](Json& state) {
        // 90,000 seconds are 25 hours, one hour past the expiry of a day.
        state["files"][old_id]["created"] = kNow - 90'000;
        state["files"][orphan_id]["created"] = kNow - 90'000;
        state["files"][orphan_id]["orphaned"] = true;
        state["files"][done_id]["created"] = kNow - 90'000;
        // Complete and recent, but its room is gone.
        state["files"][done_orphan_id]["orphaned"] = true;
        // Exactly a day old: not yet expired.
        state["files"][edge_id]["created"] = kNow - tw::kUploadExpirySeconds;
    });
    // Nothing has purged this upload yet, so its record is still there and the age check is what
    // refuses the request.
    EXPECT_EQ(f.put(old_id, 2 * kChunk, 1, 1), "error: Upload expired");
    EXPECT_EQ(f.call(kMember, "POST", "/files/" + old_id + "/complete"), "error: Upload expired");
    // An upload expires only when it is older than the limit, so at exactly the limit it still
    // takes its chunk.
    EXPECT_EQ(f.put(edge_id, 1, 0, 1), kOk);
    std::vector<std::string> purged = {old_id, orphan_id, done_orphan_id};
    // The ids are random, so the expected list has to be sorted to match the order of
    // purged_upload_ids().
    std::sort(purged.begin(), purged.end());
    EXPECT_EQ(tw::purged_upload_ids(tw::StateRef(f.document()), kNow - tw::kUploadExpirySeconds), purged);

    EXPECT_TRUE(f.call(kMember, "POST", "/files", "not json").starts_with("error: "));
    const Json files = f.document()["files"];
    EXPECT_FALSE(files.contains(old_id) || files.contains(orphan_id) || files.contains(done_orphan_id));
    // The chunk files go along with the records. The third purged upload had none stored.
    EXPECT_FALSE(f.chunk_exists(old_id, 0) || f.chunk_exists(done_orphan_id, 0));
    EXPECT_TRUE(files.contains(edge_id) && files.contains(done_id));
    EXPECT_EQ(f.call(kMember, "GET", "/files/" + done_id + "/0"), "bytes: 29");
}

TEST(FileUploads, ACancelRemovesTheChunksUpToNextPlusEightThenTheRecord) {
    Files f;
    // Only two of the four chunks get stored, so "next" is 2 when the cancel comes.
    const std::uint64_t size = 4 * kChunk;
    const std::string id = f.create(size);
    ASSERT_EQ(f.put(id, size, 0, 2), kOk);
    // Left by a batch whose commit failed before a crash.
    for (int i : {2, 9, 10}) std::ofstream(f.files_dir() / (id + "-" + std::to_string(i))) << "x";
    // An hour past the expiry: stores are refused from here on, but the uploader can still cancel
    // and so free the space at once.
    f.clock.advance(std::chrono::hours(25));
    EXPECT_EQ(f.put(id, size, 2, 1), "error: Upload expired");
    // Even the owner of the community cannot cancel another member's upload.
    EXPECT_EQ(f.call(kOwner, "DELETE", "/files/" + id), "error: Only your unfinished uploads can be cancelled");
    EXPECT_EQ(f.call(kMember, "DELETE", "/files/" + id), kOk);
    // The removal covers indexes 0 to 2 + 8 - 1 = 9, which takes in the leftovers 2 and 9. Index
    // 10 lies outside it and stays.
    EXPECT_EQ(f.file_names(), std::vector<std::string>{id + "-10"});
    EXPECT_FALSE(f.document()["files"].contains(id));
    EXPECT_EQ(f.call(kMember, "DELETE", "/files/" + id), "error: File unavailable");
}

// Room access is checked at each download, so losing sight of the room or removing it also closes
// files that are complete.
TEST(FileDownloads, NeedViewChannelAndTheRoom) {
    Files f;
    const std::string id = f.create(1, "r4");
    ASSERT_EQ(f.put(id, 1, 0, 1), kOk);
    ASSERT_EQ(f.call(kMember, "POST", "/files/" + id + "/complete"), kOk);
    EXPECT_EQ(f.call(kOwner, "GET", "/files/" + id + "/0"), "bytes: 29");
    EXPECT_EQ(f.call(kReader, "GET", "/files/" + id + "/0"), "error: Channel access denied");
    // The uploader loses sight of the room too.
    f.edit([&](Json& state) {
        // Element 3 is r4, which already hides itself from the reader in the same way.
        state["rooms"][3]["overwrites"].push_back(
            Json{{"type", "member"}, {"targetId", kMember}, {"deny", Json::array({"viewChannel"})}});
    });
    EXPECT_EQ(f.call(kMember, "GET", "/files/" + id + "/0"), "error: Channel access denied");
    // Takes out the room alone and does not mark the upload as orphaned. The refusal thus comes
    // from the missing room, and applies to the owner too.
    f.edit([&](Json& state) { state["rooms"].erase(3); });
    EXPECT_EQ(f.call(kOwner, "GET", "/files/" + id + "/0"), "error: Channel access denied");
    // A missing chunk file is the system's error, not a reply.
    f.edit([&](Json& state) { state["rooms"].push_back(Json{{"id", "r4"}, {"type", "chat"}}); });
    // The record still says the upload is complete, so the request passes its checks and fails
    // only when the file is read. The wording is the system's, so just the prefix is checked.
    fs::remove(f.files_dir() / (id + "-0"));
    EXPECT_TRUE(f.call(kOwner, "GET", "/files/" + id + "/0").starts_with("error: "));
}

TEST(UploadSettings, ReportSaveAndEveryCheck) {
    Files f;
    EXPECT_EQ(f.call(kStranger, "GET", "/files/limits"), "error: Membership required");
    auto report = Json::parse(f.call(kReader, "GET", "/files/limits"));
    // The free space depends on the disk the test runs on. It is only checked to be above zero and
    // then taken out, so that the rest can be compared exactly.
    EXPECT_GT(report["availableBytes"].get<std::uint64_t>(), 0u);
    report.erase("availableBytes");
    EXPECT_EQ(report, (Json{{"uploadsEnabled", true}, {"uploadControlSupported", true}, {"uploadBatchChunks", 8},
                            {"maxFileBytes", 0}, {"storageBytes", 0}, {"usedBytes", 0}}));
    // 972 + 28 = 1,000, a round figure for the budget rows below: 999 is refused and 1,000 is
    // accepted.
    const std::string id = f.create(972);  // 1,000 bytes reserved
    ASSERT_FALSE(id.empty());
    struct Case {
        std::string member, method, body, result;
    };
    // The rows run in order and each accepted one becomes the current setting, which the last row
    // relies on. For these, "result" is the saved storage budget as JSON text. A member who is not
    // an administrator is refused before the body is parsed, as the first row's broken JSON shows.
    const std::vector<Case> cases = {
        {kMember, "PUT", "{", "error: Administrator required"},
        {kOwner, "POST", "{}", "error: Unsupported method"},
        {kOwner, "PUT", "{", "error: "},
        {kOwner, "PUT", "[]", "error: Invalid file settings"},
        {kOwner, "PUT", R"({"uploadsEnabled":"no","maxFileBytes":0,"storageBytes":0})", "error: Invalid upload setting"},
        {kOwner, "PUT", R"({"uploadsEnabled":0,"maxFileBytes":0,"storageBytes":0})", "error: Invalid upload setting"},
        {kOwner, "PUT", R"({"maxFileBytes":0})", "error: Invalid limit"},
        {kOwner, "PUT", R"({"maxFileBytes":-1,"storageBytes":0})", "error: Invalid limit"},
        {kOwner, "PUT", R"({"maxFileBytes":1.5,"storageBytes":0})", "error: Invalid limit"},
        {kOwner, "PUT", R"({"maxFileBytes":null,"storageBytes":0})", "error: Invalid limit"},
        {kOwner, "PUT", R"({"maxFileBytes":0,"storageBytes":9007199254740992})", "error: Invalid limit"},
        {kOwner, "PUT", R"({"maxFileBytes":0,"storageBytes":999})", "error: Budget below existing storage"},
        {kOwner, "PUT", R"({"maxFileBytes":0,"storageBytes":1000})", "1000"},
        {kOwner, "PUT", R"({"maxFileBytes":5,"storageBytes":9007199254740991,"note":"kept"})", "9007199254740991"},
        {kOwner, "PUT", R"({"uploadsEnabled":false,"maxFileBytes":0,"storageBytes":0})", "0"},
        // A missing switch keeps the current one.
        {kOwner, "PUT", R"({"maxFileBytes":0,"storageBytes":0})", "0"},
    };
    for (const auto& c : cases) {
        const auto reply = f.call(c.member, c.method, "/files/limits", c.body);
        if (c.result.starts_with("error: ")) {
            EXPECT_TRUE(reply.starts_with(c.result)) << c.body << " " << reply;
        } else {
            const auto saved = Json::parse(reply, nullptr, false);
            EXPECT_EQ(saved.value("storageBytes", Json()).dump(), c.result) << c.body << " " << reply;
            // The reserved 1,000 bytes count although no chunk has been stored.
            EXPECT_EQ(saved["usedBytes"], 1000) << c.body;
        }
    }
    // The switch is still off from the row before last, as the last row did not mention it. The
    // "note" sent earlier is not in the settings either.
    EXPECT_EQ(f.document()["fileLimits"],
              (Json{{"uploadsEnabled", false}, {"maxFileBytes", 0}, {"storageBytes", 0}}));
    EXPECT_TRUE(f.context->snapshot_dirty->load());
    // An extra key placed directly in the stored settings must not appear in the report.
    f.edit([&](Json& state) { state["fileLimits"]["note"] = "kept"; });
    EXPECT_FALSE(Json::parse(f.call(kMember, "GET", "/files/limits")).contains("note"));
    // Orphaned uploads keep counting.
    f.edit([&](Json& state) { state["files"][id]["orphaned"] = true; });
    EXPECT_EQ(Json::parse(f.call(kMember, "GET", "/files/limits"))["usedBytes"], 1000);
    EXPECT_EQ(f.call(kOwner, "PUT", "/files/limits", R"({"maxFileBytes":0,"storageBytes":999})"),
              "error: Budget below existing storage");
}

// The largest file size whose sealed chunks take at most `reserved` bytes
// (one byte more takes more).
std::uint64_t largest_size_within(std::uint64_t reserved) {
    // Searches by halves, which works because the sealed size grows with the plain size. The
    // answer stays between low and high: sealing only adds bytes, so a file larger than `reserved`
    // cannot fit. With 30 the search tries 15, 7 and 3, which are too large, then 1 and 2, and
    // returns 2, as 2 + 28 = 30. Below 29 the result is 0.
    std::uint64_t low = 0;
    std::uint64_t high = reserved;
    while (low < high) {
        // Rounds up. With high = low + 1, rounding down would give low again and the loop would
        // not end.
        const std::uint64_t mid = low + (high - low + 1) / 2;
        if (tw::upload_reserved_bytes(mid) <= reserved) low = mid;
        else high = mid - 1;
    }
    return low;
}

// A tmpfs of a few MiB mounted over the "files" directory, so the disk can
// be nearly full on purpose.
struct SmallDisk {
    fs::path mount_point;
    // Mounting needs privileges a test run may lack, so the test must check this before relying on
    // the disk's size.
    bool mounted = false;
    SmallDisk(const fs::path& where, std::uint64_t bytes) : mount_point(where) {
        fs::create_directories(where);
        const std::string options = "size=" + std::to_string(bytes);
        // The mount hides whatever the directory held before, so it has to happen before any chunk
        // is stored.
        mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        // A detaching unmount works even while a file on the disk is still open. If the mount
        // failed there is nothing to undo.
        if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
    }
    std::uint64_t available() const {
        struct statvfs s{};
        ::statvfs(mount_point.c_str(), &s);
        // f_bavail counts blocks of f_frsize bytes. It is widened first so that the product is
        // worked out in 64 bits.
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }
    // Fills the disk until `left` bytes remain free.
    void fill_to(std::uint64_t left) {
        // `left` must not exceed the free space, or the unsigned difference wraps around to a huge
        // length. The temporary stream is closed at the end of the statement, so the space is
        // taken when this returns. A tmpfs hands out whole pages, so slightly less than `left` may
        // remain.
        std::ofstream(mount_point / "filler", std::ios::binary) << std::string(available() - left, 'f');
    }
};

TEST(FileUploads, ADiskThatFillsMidBatchRemovesTheBatchAndCreationKeepsHeadroom) {
    Files f;
    // Declared after the fixture, so it is unmounted before the fixture's temporary directory is
    // removed.
    SmallDisk disk(f.files_dir(), 24 << 20);
    ASSERT_TRUE(disk.mounted) << "mounting a tmpfs needs root: " << std::strerror(errno);
    const std::uint64_t size = 4 * kChunk;
    const std::string id = f.create(size);
    ASSERT_FALSE(id.empty());
    // The first chunk of the batch still fits beside the headroom, the
    // second does not.
    disk.fill_to(tw::kDiskHeadroomBytes + kWire + kWire / 2);
    // One and a half chunks are free beyond the headroom. After the first chunk only half a chunk
    // is left, so the second would eat into the headroom and the whole batch is refused.
    EXPECT_EQ(f.put(id, size, 0, 2), "error: Disk full");
    EXPECT_FALSE(f.chunk_exists(id, 0));
    EXPECT_EQ(f.record(id)["next"], 0);
    // Frees the space again. The retry starts at index 0 because the failed batch did not move
    // "next".
    fs::remove(disk.mount_point / "filler");
    EXPECT_EQ(f.put(id, size, 0, 2), kOk);

    // Creation: what one member's unfinished uploads still owe, with the new
    // reservation, may take half of the free space beyond the headroom that
    // the others' uploads leave.
    const std::uint64_t owed = 2 * kWire;
    // Four chunks are reserved and two are stored, so two are still owed; the stored ones already
    // show as less free space. If 10 units were free beyond the headroom and 1 was owed, the new
    // upload could take 10 / 2 - 1 = 4.
    const std::uint64_t share = (disk.available() - tw::kDiskHeadroomBytes) / 2 - owed;
    const std::uint64_t fits = largest_size_within(share);
    EXPECT_EQ(f.call(kMember, "POST", "/files", Json{{"roomId", "r1"}, {"size", fits + 1}}.dump()),
              "error: Insufficient disk space");
    // One byte less than the refused size succeeds, which pins the limit down exactly.
    EXPECT_EQ(f.create(fits).size(), 36u);
    // The next member's share is half of what is left.
    const std::uint64_t others = owed + tw::upload_reserved_bytes(fits);
    // What others still owe is taken off before halving. Continuing the example, they owe 1 + 4 =
    // 5 of the 10 units, so this member may take 2.5. The creation above wrote no chunk files, so
    // the free space is unchanged.
    const std::uint64_t next_share = (disk.available() - others - tw::kDiskHeadroomBytes) / 2;
    const std::uint64_t next_fits = largest_size_within(next_share);
    EXPECT_EQ(f.call(kOwner, "POST", "/files", Json{{"roomId", "r1"}, {"size", next_fits + 1}}.dump()),
              "error: Insufficient disk space");
    EXPECT_EQ(f.create(next_fits, "r1", kOwner).size(), 36u);
}

// Removing a room only marks its uploads. Their records, files and share of the budget remain
// until end_orphaned_uploads() has deleted the chunk files, so a failed deletion can be tried
// again.
TEST(FileUploads, UploadsOfARemovedRoomEndWithIt) {
    Files f;
    // Ten full chunks of budget leave room for all four uploads, which reserve four full chunks
    // and 29 bytes together.
    f.edit([](Json& state) { state["fileLimits"] = {{"maxFileBytes", 0}, {"storageBytes", 10 * kWire}}; });
    const std::string kept = f.create(1, "r1");
    const std::string done = f.create(kChunk, "r2");
    const std::string open = f.create(2 * kChunk, "r2");
    const std::string stuck = f.create(kChunk, "r2", kOwner);
    ASSERT_EQ(f.put(done, kChunk, 0, 1), kOk);
    ASSERT_EQ(f.call(kMember, "POST", "/files/" + done + "/complete"), kOk);
    ASSERT_EQ(f.put(open, 2 * kChunk, 0, 1), kOk);
    ASSERT_EQ(f.put(stuck, kChunk, 0, 1, kOwner), kOk);
    // A chunk file that cannot be deleted keeps its upload for a later try.
    fs::remove(f.files_dir() / (stuck + "-0"));
    // A directory with something in it stands in the chunk's place, and deleting it as a file
    // fails.
    fs::create_directories(f.files_dir() / (stuck + "-0") / "x");
    // The removal works on a whole document, so one is built from the state: take_from() moves the
    // separately held lists out of it, and state_json() puts them back for edit() to commit.
    f.edit([](Json& state) {
        tw::CommunityDocument document;
        document.state = state;
        document.lists.take_from(document.state);
        tw::remove_rooms_and_dependents(document, tw::RoomIdSet{"r2"});
        state = document.state_json();
    });
    // The orphaned uploads still count: 4 times 524,316 + 29 = 2,097,293 bytes are in use, far
    // above the 100,000 asked for.
    EXPECT_EQ(f.call(kOwner, "PUT", "/files/limits", R"({"maxFileBytes":0,"storageBytes":100000})"),
              "error: Budget below existing storage");

    // The call reports the failure, yet the room's other two uploads are ended. One stuck file
    // does not hold up the rest.
    const auto ended = twtest::run_on<tw::Result<void>>(*f.runtime, [&] { return tw::end_orphaned_uploads(*f.context); });
    EXPECT_FALSE(ended.has_value()) << "the stuck chunk file";
    const Json files = f.document()["files"];
    EXPECT_TRUE(files.contains(kept) && files.contains(stuck));
    // What remains counted is 29 bytes for the kept upload and 524,316 for the stuck one.
    EXPECT_FALSE(files.contains(done) || files.contains(open));
    EXPECT_FALSE(f.chunk_exists(done, 0) || f.chunk_exists(open, 0));
    // Only what the room's ended uploads reserved is free again.
    EXPECT_EQ(tw::used_upload_bytes(tw::StateRef(f.document())), tw::upload_reserved_bytes(1) + kWire);

    fs::remove_all(f.files_dir() / (stuck + "-0"));
    // The second try finds the stuck upload still marked as orphaned and ends it. The upload in r1
    // is left alone, having no chunk files but a record that stays.
    ASSERT_TRUE(twtest::run_on<tw::Result<void>>(*f.runtime, [&] { return tw::end_orphaned_uploads(*f.context); }));
    EXPECT_EQ(f.file_names(), std::vector<std::string>{});
    EXPECT_EQ(f.document()["files"], (Json{{kept, f.record(kept)}}));
    // Only the kept upload's 29 bytes are in use now, so the budget refused earlier is accepted.
    EXPECT_TRUE(f.call(kOwner, "PUT", "/files/limits", R"({"maxFileBytes":0,"storageBytes":100000})").starts_with("{"));
}

}  // namespace
