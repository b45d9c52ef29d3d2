// The owner's image changes and the public asset files against the real
// server, driven by curl: real images through the real intake, damaged ones
// from the intake's fuzzing, changes racing each other, and a server killed
// in the middle of a change.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "media/image_mutations.hpp"
#include "realtime_support.hpp"
#include "support/net.hpp"

namespace {

namespace fs = std::filesystem;
using namespace twtest;
using tw::Json;
using Bytes = std::vector<std::uint8_t>;

// Compared in full wherever a refusal must not tell its reason: a caller who is not the owner, a
// spent limit, a lost race or an asset no longer served.
constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";

Bytes fixture(const std::string& name) {
    std::ifstream in(fs::path(TW_MEDIA_FIXTURES) / name, std::ios::binary);
    // ASSERT cannot be used in a function that returns a value, so a missing fixture is recorded
    // as a failure and the test goes on with empty bytes.
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Built by appending: g++ 12 warns wrongly about `"literal" + std::string`.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out.append(part);
    return out;
}

// Header names are stored in lower case. An empty status means that no HTTP answer came.
struct Reply {
    std::string status;
    std::map<std::string, std::string> headers;
    std::string body;
};

Reply call(const std::string& url, std::vector<std::string> args, const std::string& flag = "--http1.1") {
    // Headers go to stderr and the body to stdout, so binary image bytes never mix with header
    // text. The -s keeps curl's progress and error messages out of the headers.
    std::vector<std::string> all = {flag, "-s", "-D", "/dev/stderr", "-o", "/dev/stdout"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(url);
    auto result = curl(all, std::chrono::seconds(40));
    Reply reply;
    reply.body = result.out;
    // An upload can be answered by an interim 100 Continue before the real status, so parsing
    // starts at the last status line.
    const auto at = result.err.rfind("HTTP/");
    if (at == std::string::npos) return reply;
    std::istringstream in(result.err.substr(at));
    std::string line;
    std::getline(in, line);
    // The code is the three characters after the first space, which fits both "HTTP/1.1 200 OK"
    // and "HTTP/2 200".
    reply.status = line.substr(line.find(' ') + 1, 3);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // HTTP/2 sends names in lower case and HTTP/1.1 in any case, so lookups need one form. The
        // cast is needed because tolower is undefined for negative char values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Skips the colon and the one space expected after it. A repeated header keeps its last
        // value.
        reply.headers[name] = line.substr(colon + 2);
    }
    return reply;
}

struct ImageCommunity : RealtimeCommunity {
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair member = dev::new_signing_key_pair();
    // Kept apart from the data directory, so listings of that directory do not pick up the files
    // curl sends.
    TempDir uploads;
    // Two clients may write their files at the same time.
    std::atomic<int> written{0};

    ImageCommunity() {
        seed([&](Json& state) {
            state["ownerId"] = dev::key_id(owner);
            state["members"] = Json::array({{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(member)}}});
        });
    }
    fs::path data_dir() const { return config_path().parent_path(); }

    // A file holding the bytes, for curl to send.
    std::string file_of(const Bytes& bytes) {
        // The atomic increment hands each caller its own number, so two threads never write to the
        // same upload file.
        const fs::path path = uploads.path() / ("upload-" + std::to_string(written++));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    Reply change(const Server& server, const std::string& method, const std::string& path, const std::string& ticket,
                 const Bytes& bytes = {}, const std::string& type = {}, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"-X", method, "-H", joined({"Authorization: Bearer ", ticket})};
        // The bytes go through a file because an argument cannot hold a zero byte, and
        // --data-binary because plain -d would strip newlines.
        if (method == "PUT") args.insert(args.end(), {"--data-binary", joined({"@", file_of(bytes)})});
        // curl sends a form type of its own unless told.
        args.insert(args.end(), {"-H", joined({"Content-Type: ", type})});
        args.insert(args.end(), more.begin(), more.end());
        return call(server.url(path), args);
    }

    // The WebP files in a directory of the data directory.
    std::set<std::string> files_in(std::string_view dir) const {
        std::set<std::string> names;
        std::error_code ec;
        // With the error code a directory that does not exist yet gives an empty set instead of an
        // exception. Temporary files are left out by their extension.
        for (const auto& entry : fs::directory_iterator(data_dir() / dir, ec))
            if (entry.path().extension() == ".webp") names.insert(entry.path().filename().string());
        return names;
    }
};

// The asset path's hash is the SHA-256 of the served bytes.
void expect_served(const Server& server, const std::string& path) {
    auto got = call(server.url(path), {});
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(got.status, "200") << path << " " << got.body;
    EXPECT_EQ(got.headers["content-type"], "image/webp");
    // Long caching works because the path holds the content's hash: a changed image gets a new
    // path.
    EXPECT_EQ(got.headers["cache-control"], "public, max-age=86400, immutable");
    EXPECT_EQ(got.headers["cross-origin-resource-policy"], "cross-origin");
    EXPECT_EQ(got.headers["vary"], "Origin");
    ASSERT_GE(got.body.size(), 12u);
    // A WebP file starts with "RIFF" and a four-byte size, so its own mark is at byte 8. The
    // length check above keeps substr in range.
    EXPECT_EQ(got.body.substr(8, 4), "WEBP");
    // The path ends in 64 hex digits and the five characters of ".webp".
    const std::string hash = path.substr(path.size() - 64 - 5, 64);
    EXPECT_EQ(tw::sha256_hex(got.body), hash);
    auto head = call(server.url(path), {"-I"});
    EXPECT_EQ(head.status, "200");
    // curl prints a HEAD answer's headers where the body would go: nothing
    // follows them.
    EXPECT_TRUE(head.body.ends_with("\r\n\r\n")) << head.body;
    EXPECT_EQ(head.headers["content-length"], "0");
    EXPECT_EQ(head.headers["content-type"], "image/webp");
    EXPECT_EQ(head.headers["cache-control"], "public, max-age=86400, immutable");
}

// The generic refusal is not among these, so a damaged image that meets the change limit or
// another general refusal fails the test.
const std::set<std::string> kMappedTexts = {
    "This image has too many pixels. Reduce its dimensions and try again.",
    "Choose a still PNG, JPEG or WebP for the server banner.",
    "This animation has too many frames or pixels. Use up to 200 frames and a smaller image.",
    "This file's image format does not match its file type. Export it again and retry.",
    "The optimized animation is still too large. Shorten it or reduce its detail and try again.",
    "This image could not be processed. Try another image file.",
    "This image took too long to process. Try a smaller or shorter animation.",
};

TEST(ApiImages, TheOwnerChangesImagesAndAnyoneReadsThem) {
    ImageCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string owner = community.ticket(community.owner);
    const std::string member = community.ticket(community.member);

    // The order and number of changes in this test matter: the last steps count on how much of the
    // minute's limit is used, so an added change shifts them.
    auto icon = community.change(server, "PUT", "/branding/icon?crop=0.25,0.5,1.5", owner,
                                 fixture("photo_600x400.jpg"), "image/jpeg");
    ASSERT_EQ(icon.status, "200") << icon.body;
    const Json first = Json::parse(icon.body);
    EXPECT_EQ(first["serverId"], kCommunityId);
    EXPECT_EQ(first["branding"]["banner"], nullptr);
    const std::string first_path = first["branding"]["icon"].get<std::string>();
    EXPECT_TRUE(first_path.starts_with("/branding/icon/"));
    expect_served(server, first_path);
    // Prior knowledge makes curl speak HTTP/2 from the first byte, without an upgrade from
    // HTTP/1.1.
    auto over_h2 = call(server.url(first_path), {}, "--http2-prior-knowledge");
    EXPECT_EQ(over_h2.status, "200");
    EXPECT_EQ(over_h2.headers["content-type"], "image/webp");
    // "/branding/icon/" is 15 characters long, so the hash starts at index 15.
    EXPECT_EQ(tw::sha256_hex(over_h2.body), first_path.substr(15, 64));

    struct Case {
        std::string name;
        std::string method, path;
        std::string ticket;
        std::string file, type;
        std::vector<std::string> more;
        std::string status, body;
    };
    // Each case aims at one fault and keeps the rest of the request usable, so that the expected
    // body belongs to that fault.
    const std::vector<Case> refusals = {
        {"a member who is not the owner", "PUT", "/branding/icon", member, "photo_600x400.jpg", "image/jpeg", {},
         "400", kGeneric},
        {"a read of the slot", "GET", "/branding/icon", owner, "", "", {}, "400", kGeneric},
        {"an animated banner", "PUT", "/branding/banner", owner, "anim_60x40.gif", "image/gif", {}, "400",
         R"({"error":"Choose a still PNG, JPEG or WebP for the server banner."})"},
        {"a declared type that does not match", "PUT", "/branding/icon", owner, "photo_600x400.jpg", "image/png", {},
         "400", R"({"error":"This file's image format does not match its file type. Export it again and retry."})"},
        {"a crop out of range", "PUT", "/branding/icon?crop=0.5,0.5,5", owner, "photo_600x400.jpg", "image/jpeg", {},
         "400", R"({"error":"Invalid image crop. Reopen the image editor and try again."})"},
        {"a compressed upload", "PUT", "/branding/icon", owner, "photo_600x400.jpg", "image/jpeg",
         {"-H", "Content-Encoding: gzip"}, "400", kGeneric},
    };
    for (const auto& c : refusals) {
        auto r = community.change(server, c.method, c.path, c.ticket, c.file.empty() ? Bytes{} : fixture(c.file),
                                  c.type, c.more);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    // A body past the limit is cut off by the front end.
    auto large = community.change(server, "PUT", "/expressions/emoji/big", owner, Bytes(5 * 1024 * 1024 + 1, 7),
                                  "image/png");
    // The body was 5 MiB plus one byte, the smallest that is over.
    EXPECT_EQ(large.status, "413");

    auto emoji = community.change(server, "PUT", "/expressions/emoji/wave", owner, fixture("anim_60x40.gif"), "");
    EXPECT_EQ(emoji.status, "200");
    EXPECT_EQ(emoji.body, R"({"ok":true})");
    // The answer to an emoji change does not name its path, so the file is found by listing the
    // directory, which must hold just this one.
    const auto expressions = community.files_in("expressions");
    ASSERT_EQ(expressions.size(), 1u);
    expect_served(server, "/expressions/" + *expressions.begin());

    // A new icon: the old one is no longer served, and its file is gone.
    auto second = community.change(server, "PUT", "/branding/icon", owner, fixture("rgba_600x400.png"), "image/png");
    ASSERT_EQ(second.status, "200") << second.body;
    const std::string second_path = Json::parse(second.body)["branding"]["icon"].get<std::string>();
    EXPECT_NE(second_path, first_path);
    expect_served(server, second_path);
    EXPECT_EQ(call(server.url(first_path), {}).body, kGeneric);
    // The file "icon-<hash>.webp" is served as "/branding/icon/<hash>.webp", so index 15 starts
    // the shared part. Comparing the whole set also shows that the first icon's file was deleted.
    EXPECT_EQ(community.files_in("branding"), std::set<std::string>{"icon-" + second_path.substr(15)});

    // Seven changes so far this minute (the member's was refused first);
    // three more pass, the eleventh does not.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(community.change(server, "DELETE", "/branding/banner", owner).status, "200") << i;
    EXPECT_EQ(community.change(server, "DELETE", "/branding/icon", owner).body, kGeneric);
    // The refused delete must have changed nothing, so the icon is still served.
    expect_served(server, second_path);
    EXPECT_EQ(server.interrupt(), 0);
}

TEST(ApiImages, DamagedImagesThroughTheRouteGetMappedAnswers) {
    ImageCommunity community;
    struct Seed {
        std::string file, kind, type;
    };
    // Branding uploads declare their type and expressions leave it empty, so both ways of finding
    // the format meet damaged data.
    const std::vector<Seed> seeds = {
        {"rgb_1000x500.png", "icon", "image/png"},       {"anim_120x90.png", "emoji", ""},
        {"compose_4x4.apng", "emoji", ""},               {"photo_600x400.jpg", "banner", "image/jpeg"},
        {"progressive_400x300.jpg", "emoji", ""},        {"exif6_200x100.jpg", "emoji", ""},
        {"anim_60x40.gif", "gif", ""},                   {"zero_delay_60x40.gif", "icon", "image/gif"},
        {"still_300x300.webp", "icon", "image/webp"},    {"anim_120x90.webp", "emoji", ""},
    };
    // A fixed seed gives the same random sequence in each run, so a failure can be repeated.
    std::mt19937 rng(31);
    // Ten changes a minute: a fresh server for every ten.
    constexpr int kPerSeed = 5;
    // Held by pointer so it can be replaced: ten seeds with five inputs each make 50 changes, and
    // new servers start at 0, 10, 20, 30 and 40.
    std::unique_ptr<Server> server;
    int sent = 0;
    int converted = 0;
    // One ticket is used for all the servers, so it has to stay valid across restarts.
    const std::string owner = community.ticket(community.owner);
    for (const auto& seed : seeds) {
        const Bytes original = fixture(seed.file);
        for (int i = 0; i < kPerSeed; ++i, ++sent) {
            if (sent % 10 == 0) {
                if (server) {
                    // The old server is stopped before the next starts on the same data directory,
                    // and its exit status shows whether an earlier image brought it down.
                    ASSERT_EQ(server->interrupt(), 0) << server->process().err();
                }
                server = std::make_unique<Server>(community);
                ASSERT_TRUE(server->start()) << server->process().err();
            }
            // Each input is made from the undamaged original, so damage does not pile up from one
            // turn to the next.
            Bytes input = mutate(original, rng);
            // PNG chunks carry checksums, so most damage would be refused there. Repairing turns
            // 0, 2 and 4 lets it reach deeper decoding. The suffix also matches ".apng".
            if (seed.file.ends_with("png") && i % 2 == 0) repair_png_checksums(input);
            const bool branding = seed.kind == "icon" || seed.kind == "banner";
            // The running number gives each expression its own name, such as f15, so none replaces
            // another, while branding uploads share one slot per kind.
            const std::string path = branding ? "/branding/" + seed.kind
                                              : "/expressions/" + seed.kind + "/f" + std::to_string(sent);
            auto r = community.change(*server, "PUT", path, owner, input, seed.type);
            SCOPED_TRACE(seed.file + " #" + std::to_string(i));
            if (r.status == "200") {
                ++converted;
                continue;
            }
            ASSERT_EQ(r.status, "400") << r.body;
            auto body = Json::parse(r.body);
            ASSERT_TRUE(body["error"].is_string());
            EXPECT_TRUE(kMappedTexts.contains(body["error"].get<std::string>())) << r.body;
        }
    }
    ASSERT_EQ(call(server->url("/health"), {}).status, "200");
    EXPECT_EQ(server->interrupt(), 0);
    // Some damage is harmless; every file the document names is there.
    const tw::CommunityDocument stored = community.stored_document();
    // "/expressions/" is 13 characters long, so the rest of the path is the file's name.
    for (const Json& e : tw::array_field(stored.state, "expressions"))
        EXPECT_TRUE(fs::exists(community.data_dir() / "expressions" / e["path"].get<std::string>().substr(13)));
    // Reported but not checked, since how many damaged images still convert depends on the random
    // damage.
    RecordProperty("converted", converted);
}

// Every path the stored document names has its file.
void expect_references_exist(const ImageCommunity& community) {
    // Looks only from the document to the files; a file that no record names passes here, so tests
    // that care about orphans list the directory too.
    const tw::CommunityDocument stored = community.stored_document();
    const Json& branding = tw::field(stored.state, "branding");
    for (const char* kind : {"icon", "banner"}) {
        // A slot without an image holds no string and has no file to look for.
        if (!tw::field(branding, kind).is_string()) continue;
        const std::string path(tw::str_field(branding, kind));
        // Turns "/branding/icon/<hash>.webp" into the name on disk, "icon-<hash>.webp".
        const std::string file = std::string(kind) + "-" + path.substr(path.rfind('/') + 1);
        EXPECT_TRUE(fs::exists(community.data_dir() / "branding" / file)) << path;
    }
}

TEST(ApiImages, ChangesAtTheSameTimeLeaveOneIconAndNoOrphan) {
    ImageCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string first = community.ticket(community.owner);
    // The owner signed in twice: two tickets, two clients.
    const std::string second = community.ticket(community.owner, Json{{"displayName", "other"}});
    int won = 0;
    // Four rounds of two make eight changes, which stays under the ten a minute, so a refusal here
    // comes from the race and not from the limit.
    for (int round = 0; round < 4; ++round) {
        Reply a, b;
        // Only this thread writes b, and b is read after the join, so the two replies need no
        // lock.
        std::thread other([&] {
            b = community.change(server, "PUT", "/branding/icon", second, fixture("rgb_1000x500.png"), "image/png");
        });
        a = community.change(server, "PUT", "/branding/icon", first, fixture("photo_600x400.jpg"), "image/jpeg");
        other.join();
        // Both may succeed when one finishes before the other starts. The loser of a real overlap
        // gets the generic refusal.
        for (const Reply* r : {&a, &b}) {
            if (r->status == "200") {
                ++won;
                continue;
            }
            EXPECT_EQ(r->status, "400");
            EXPECT_EQ(r->body, kGeneric);
        }
        // Two changes that refuse each other would leave the owner with none, so one has to win in
        // every round.
        EXPECT_TRUE(a.status == "200" || b.status == "200") << round;
    }
    EXPECT_GE(won, 4);
    EXPECT_EQ(server.interrupt(), 0);
    // Read after the server has exited, so no change can still be on its way to the disk.
    const tw::CommunityDocument stored = community.stored_document();
    const std::string icon(tw::str_field(tw::field(stored.state, "branding"), "icon"));
    ASSERT_FALSE(icon.empty());
    // Exactly one file may remain: neither replaced icons nor the uploads of refused changes are
    // left behind.
    EXPECT_EQ(community.files_in("branding"), std::set<std::string>{"icon-" + icon.substr(15)});
    expect_references_exist(community);
}

TEST(ApiImages, AServerKilledDuringAChangeNamesOnlyFilesThatExist) {
    ImageCommunity community;
    const std::string owner = community.ticket(community.owner);
    const std::vector<std::string> images = {"rgb_1000x500.png", "photo_600x400.jpg", "rgba_600x400.png"};
    const std::vector<std::string> types = {"image/png", "image/jpeg", "image/png"};
    // The delays spread the kill over the life of a change, from before the request is sent to
    // well after it. Each round starts from the data the last kill left.
    for (int delay_ms : {0, 30, 60, 120, 250, 400, 700}) {
        Server server(community);
        ASSERT_TRUE(server.start()) << server.process().err();
        // The remainder by 3 is 0 for the delays up to 120 and 1 from 250 on, so the first four
        // rounds send the PNG and the last three the JPEG.
        const std::size_t pick = static_cast<std::size_t>(delay_ms) % images.size();
        // The reply is ignored because the kill may cut it off, in which case call returns an
        // empty status.
        std::thread change([&] {
            community.change(server, "PUT", "/branding/icon", owner, fixture(images[pick]), types[pick]);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        // SIGKILL cannot be caught, so the server gets no chance to finish a write or tidy up.
        server.process().signal(SIGKILL);
        // Waiting for the process to end makes sure that nothing is still being written when the
        // files are checked.
        server.process().wait(std::chrono::seconds(10));
        // The thread uses the server and the community by reference, so it must end before this
        // round's server is destroyed.
        change.join();
        SCOPED_TRACE(delay_ms);
        expect_references_exist(community);
    }
    // What such a crash leaves, a written file no record names and a
    // temporary file, is served by nobody; the next change deletes the file
    // and leaves the temporary one alone.
    const fs::path orphan = community.data_dir() / "branding" / ("icon-" + std::string(64, 'e') + ".webp");
    const fs::path temporary = community.data_dir() / "branding" / ("icon-" + std::string(64, 'e') + ".1234.tmp");
    // If every kill came before the first file was written, the directory may not exist yet.
    fs::create_directories(orphan.parent_path());
    std::ofstream(orphan) << "x";
    std::ofstream(temporary) << "x";
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    // The file is on disk under a well-formed name and is still refused, so serving goes by the
    // stored document and not by what the directory holds.
    EXPECT_EQ(call(server.url("/branding/icon/" + std::string(64, 'e') + ".webp"), {}).body, kGeneric);
    auto last = community.change(server, "PUT", "/branding/icon", owner, fixture("still_300x300.webp"), "image/webp");
    ASSERT_EQ(last.status, "200") << last.body;
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_EQ(server.interrupt(), 0);
    expect_references_exist(community);
    // Only the icon just made is left, so files from the killed rounds are gone as well. The
    // temporary file is not counted, as it does not end in ".webp".
    EXPECT_EQ(community.files_in("branding").size(), 1u);
}

}  // namespace
