// The asset store on a real store and real files: content-named writes,
// the locked edit with its authorisation and audit entry, the pruning, and
// the serving of referenced paths only.

#include "media/assets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "startup/routes.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tw::Json;
using twtest::run_on;

// Two ids of the same form that differ only in their digits; the fixture makes the first the owner
// and the second a plain member.
const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kMember = "tw_" + std::string(64, 'b');
// The two images open with the bytes of a WebP container but hold no picture. Their tails differ,
// so their hashes differ, and with them their file names.
const std::vector<std::uint8_t> kImageA = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P', 'a'};
const std::vector<std::uint8_t> kImageB = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P', 'b', 'b'};

// Works out the expected hash from the bytes themselves, so the tests do not take a file name from
// the store's own answer.
std::string hash_of(const std::vector<std::uint8_t>& bytes) {
    return tw::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Built by appending: g++ 12 warns wrongly about `"literal" + std::string`.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out.append(part);
    return out;
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shows whether a path still leads to the same file: putting a new file in its place by a rename
// would change the number. EXPECT is used because ASSERT cannot return from a function with a
// result; after a failed stat the result is zero.
ino_t inode(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Gives each test its own directory, runtime and, once open() has run, server context. Tests build
// a job, run it with apply(), and then look at the reply, the files on disk and the stored
// document.
struct AssetStore : ::testing::Test {
    // Declared first and so destroyed last: the directory outlives the context and the runtime
    // whose work writes into it.
    twtest::TempDir dir;
    // Declared before the context, whose blocking work (the files' writes,
    // the store's writer) runs on its pool: its end waits for that work
    // before its threads and executors go.
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(2));
    // Null until open() or a test sets it; the helpers below dereference it without a check.
    std::shared_ptr<tw::ServerContext> context;

    // Starts a context on a document made from the given fields. The owner is set in any case; the
    // member list is filled in only when the test brings none, so a test can leave the owner out
    // of it.
    void open(Json extra = Json::object()) {
        extra["ownerId"] = kOwner;
        if (!extra.contains("members")) extra["members"] = Json::array({{{"id", kOwner}}, {{"id", kMember}}});
        // The context gets the system wall clock, the same one job() reckons expiry from, so the
        // two agree on the current time.
        context = twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), extra,
                                       tw::steady_monotonic_clock(), tw::system_wall_clock(), runtime->blocking());
    }

    // Builds a change as its caller would hand it over. No image means removal, the name is for
    // expressions, and a negative validity gives a ticket that has already run out.
    tw::ImageChangeJob job(std::string kind, std::optional<std::vector<std::uint8_t>> image,
                           std::optional<std::string> name = std::nullopt, std::string actor = kOwner,
                           std::int64_t valid_for = 600) {
        // Must be worked out before the next statement, which moves the kind away.
        const bool branding = kind == "icon" || kind == "banner";
        return tw::ImageChangeJob{std::move(kind), std::move(actor), std::move(image), std::move(name),
                                  tw::unix_seconds(tw::system_wall_clock().now()) + valid_for, branding, nullptr};
    }

    // Runs the change on the runtime and waits for its result. The lambda holds the job by
    // reference, which is sound because this frame stays until run_on returns.
    tw::Result<tw::HttpResponse> apply(tw::ImageChangeJob j) {
        return run_on<tw::Result<tw::HttpResponse>>(
            *runtime, [&]() { return tw::apply_image_change(*context, std::move(j)); });
    }

    // Through the route table's row for the request, as the router serves
    // it: a method the row does not serve is refused there.
    tw::Result<tw::HttpResponse> serve(std::string method, std::string path) {
        const tw::RouteMatch match = tw::find_route(method, path);
        if (match.route == nullptr) return tw::fail("Not found");
        if (!match.route->shape.allows(method)) return tw::fail("Unsupported method");
        tw::ApiRequest request;
        request.method = method;
        request.path = path;
        // Captures are places in the path, so the handler can read them from the request's own
        // copy of it.
        request.captures = match.captures;
        return run_on<tw::Result<tw::HttpResponse>>(*runtime,
                                                    [&]() { return match.route->api(*context, request); });
    }

    // Copies the state out under the lock, so the caller can compare it later without holding
    // anything. The lambda spells out its return type because a coroutine's cannot be deduced.
    Json document() {
        return run_on<Json>(*runtime, [&]() -> boost::asio::awaitable<Json> {
            auto guard = co_await context->server_state.lock();
            co_return guard->store.document().state;
        });
    }

    std::size_t audit_size() {
        return run_on<std::size_t>(*runtime, [&]() -> boost::asio::awaitable<std::size_t> {
            auto guard = co_await context->server_state.lock();
            co_return guard->store.document().audit.size();
        });
    }

    // On disk the kind is part of the file name, icon-<hash>.webp, while in the URL it is a path
    // segment, /branding/icon/<hash>.webp.
    fs::path icon_file(const std::vector<std::uint8_t>& bytes) const {
        return dir.path() / "branding" / ("icon-" + hash_of(bytes) + ".webp");
    }
    // The name holds the hash and no kind, which is why an emoji and a gif with the same bytes
    // share one file.
    fs::path expression_file(const std::vector<std::uint8_t>& bytes) const {
        return dir.path() / "expressions" / (hash_of(bytes) + ".webp");
    }
};

TEST_F(AssetStore, BrandingIsWrittenOnceReplacedAndPruned) {
    open();
    const std::string icon_a = "/branding/icon/" + hash_of(kImageA) + ".webp";
    auto first = apply(job("icon", kImageA));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, 200u);
    // The reply names both slots, the untouched banner as null. Both sides are compared as JSON,
    // so key order does not matter.
    EXPECT_EQ(Json::parse(first->body),
              Json({{"serverId", twtest::kServerTestCommunityId}, {"branding", {{"icon", icon_a}, {"banner", nullptr}}}}));
    EXPECT_EQ(contents(icon_file(kImageA)), std::string(kImageA.begin(), kImageA.end()));
    EXPECT_TRUE(context->snapshot_dirty->load());
    // Taken after the first change, so the check below counts only the entry added by the repeat.
    const auto audit_after_first = audit_size();

    // The same bytes again: the file is not rewritten (same inode), yet the
    // change is recorded and answered alike.
    const ino_t before = inode(icon_file(kImageA));
    auto again = apply(job("icon", kImageA));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(inode(icon_file(kImageA)), before);
    EXPECT_EQ(audit_size(), audit_after_first + 1);

    ASSERT_TRUE(apply(job("banner", kImageB)));
    const fs::path banner = dir.path() / "branding" / ("banner-" + hash_of(kImageB) + ".webp");
    ASSERT_TRUE(fs::exists(banner));

    // Things a crash or a hand may leave: an unnamed icon-like file goes with
    // the next change; a temporary file and other names stay.
    const fs::path stray = dir.path() / "branding" / ("icon-" + std::string(64, 'c') + ".webp");
    // Starts like an icon but does not end in .webp, so the pruning must not take it for one.
    const fs::path temporary = dir.path() / "branding" / ("icon-" + std::string(64, 'd') + ".0a1b.tmp");
    const fs::path other = dir.path() / "branding" / "notes.txt";
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the next change runs.
    for (const auto& p : {stray, temporary, other}) std::ofstream(p) << "x";

    // Replacing the icon: the new file in, the old one out, the banner kept.
    auto replaced = apply(job("icon", kImageB));
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(fs::exists(icon_file(kImageB)));
    EXPECT_FALSE(fs::exists(icon_file(kImageA)));
    // Icon and banner now hold the same bytes and so the same hash; the kind in the file name
    // keeps them as two files.
    EXPECT_TRUE(fs::exists(banner));
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(other));

    // Removing the banner sets it to null and deletes its file.
    auto removed = apply(job("banner", std::nullopt));
    ASSERT_TRUE(removed);
    EXPECT_EQ(Json::parse(removed->body)["branding"]["banner"], nullptr);
    EXPECT_FALSE(fs::exists(banner));
}

TEST_F(AssetStore, RemovingABannerFromADocumentWithoutBrandingCreatesIt) {
    open();
    auto removed = apply(job("banner", std::nullopt));
    ASSERT_TRUE(removed);
    // A removal writes both slots, the icon as null too, though only the banner was asked for.
    EXPECT_EQ(document()["branding"], Json({{"icon", nullptr}, {"banner", nullptr}}));
}

TEST_F(AssetStore, ExpressionsShareFilesAndKeepTheirLimits) {
    open();
    ASSERT_TRUE(apply(job("emoji", kImageA, "wave")));
    // The same name is free under another kind; the next line reuses name and kind together and is
    // refused although its image differs.
    ASSERT_TRUE(apply(job("gif", kImageA, "wave")));
    auto twice = apply(job("emoji", kImageB, "wave"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "Expression already exists or library is full");
    // Both name the one file; the refused one's file is pruned by the next
    // change that goes through.
    const Json expressions = document()["expressions"];
    // Stops the test here if an entry is missing, since the lines below index both.
    ASSERT_EQ(expressions.size(), 2u);
    EXPECT_EQ(expressions[0]["path"], expressions[1]["path"]);
    EXPECT_EQ(expressions[0]["path"], "/expressions/" + hash_of(kImageA) + ".webp");
    EXPECT_TRUE(tw::is_hyphenated_uuid(expressions[0]["id"].get<std::string>()));
    EXPECT_EQ(expressions[0]["name"], "wave");
    EXPECT_EQ(expressions[1]["kind"], "gif");
    EXPECT_TRUE(fs::exists(expression_file(kImageB)));

    // One entry goes but the gif still names the first image, so that file stays. The second image
    // has no entry at all and is pruned by this change.
    auto reply = apply(job("emoji", std::nullopt, "wave"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"ok":true})");
    EXPECT_TRUE(fs::exists(expression_file(kImageA)));
    EXPECT_FALSE(fs::exists(expression_file(kImageB)));
    // With the last entry that names it gone, the shared file goes as well.
    ASSERT_TRUE(apply(job("gif", std::nullopt, "wave")));
    EXPECT_FALSE(fs::exists(expression_file(kImageA)));
    EXPECT_EQ(document()["expressions"], Json::array());
    // Removing what is not there is no error.
    ASSERT_TRUE(apply(job("gif", std::nullopt, "absent")));
}

TEST_F(AssetStore, AFullLibraryRefusesAdditionsButNotRemovals) {
    Json full = Json::array();
    // Fills the library to 150 entries with distinct names, e0 to e149, all of them emoji.
    for (int i = 0; i < 150; ++i)
        full.push_back({{"id", "x"}, {"name", joined({"e", std::to_string(i)})}, {"kind", "emoji"}, {"path", "/expressions/x"}});
    open({{"expressions", full}});
    // Name and kind are both new, so only the full library can refuse this. It is a gif among
    // emoji, so the limit counts the kinds together.
    auto added = apply(job("gif", kImageA, "new"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "Expression already exists or library is full");
    ASSERT_TRUE(apply(job("emoji", std::nullopt, "e7")));
    EXPECT_EQ(document()["expressions"].size(), 149u);
}

TEST_F(AssetStore, TheLockedEditAuthorisesAgain) {
    // The approved list is empty, and yet the owner's change at the end of this test goes through.
    open({{"access", {{"passwordHash", "$argon2id$x"}, {"approved", Json::object()}}}});
    struct Case {
        std::string name;
        tw::ImageChangeJob job;
    };
    std::vector<Case> cases;
    // A validity of -1 puts the expiry one second before the moment the job is built.
    cases.push_back({"expired ticket", job("icon", kImageA, std::nullopt, kOwner, -1)});
    // The ticket is still valid and the actor is a member, so being a member is not enough.
    cases.push_back({"not the owner", job("icon", kImageA, std::nullopt, kMember)});
    // Not const, because each job is moved into apply().
    for (auto& c : cases) {
        const Json before = document();
        auto refused = apply(std::move(c.job));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message, "Image authorization expired") << c.name;
        EXPECT_EQ(document(), before) << c.name;
        // Its file was written first and stays until a change prunes it.
        EXPECT_TRUE(fs::exists(icon_file(kImageA))) << c.name;
    }
    // A change to the banner also clears the unreferenced icon file, so pruning is not limited to
    // the kind being changed.
    ASSERT_TRUE(apply(job("banner", std::nullopt)));
    EXPECT_FALSE(fs::exists(icon_file(kImageA)));
}

TEST_F(AssetStore, AnOwnerWhoIsNoLongerAMemberOrIsBannedIsRefused) {
    // In the first document the owner is missing from the members; in the second the owner is a
    // member but also banned.
    for (const Json& extra : {Json{{"members", Json::array({{{"id", kMember}}})}},
                              Json{{"bans", Json::array({{{"userId", kOwner}}})}}}) {
        twtest::TempDir other;
        // Built directly rather than by open(), which would reuse the fixture's directory for both
        // documents.
        context = twtest::make_context(
            other.path(), Json::object(), std::make_shared<tw::IceProvider>(),
            [&] {
                Json d = extra;
                d["ownerId"] = kOwner;
                // Puts the owner among the members of the second document, so that the ban alone
                // accounts for its refusal.
                if (!d.contains("members")) d["members"] = Json::array({{{"id", kOwner}}});
                return d;
            }(),
            tw::steady_monotonic_clock(), tw::system_wall_clock(), runtime->blocking());
        // The ticket is valid and there is no image to write, which leaves the owner's standing as
        // the ground for refusal.
        auto refused = apply(job("icon", std::nullopt));
        ASSERT_FALSE(refused) << extra;
        EXPECT_EQ(refused.error().message, "Image authorization expired");
    }
}

TEST_F(AssetStore, AStoredValueOfTheWrongKindChangesNothing) {
    // A number where the branding object belongs and a string where the expression list belongs.
    // Both changes must fail without putting a fresh value in their place.
    open({{"branding", 5}, {"expressions", "none"}});
    EXPECT_FALSE(apply(job("icon", std::nullopt)));
    EXPECT_FALSE(apply(job("emoji", kImageA, "wave")));
    EXPECT_EQ(document()["branding"], 5);
    EXPECT_EQ(document()["expressions"], "none");
}

TEST_F(AssetStore, OnlyReferencedPathsAreServed) {
    open();
    ASSERT_TRUE(apply(job("icon", kImageA)));
    ASSERT_TRUE(apply(job("emoji", kImageB, "wave")));
    const std::string icon = "/branding/icon/" + hash_of(kImageA) + ".webp";
    for (const auto& [path, bytes] : {std::pair{icon, kImageA}, std::pair{"/expressions/" + hash_of(kImageB) + ".webp", kImageB}}) {
        auto got = serve("GET", path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->body, std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(got->headers.get("content-type"), "image/webp");
        // Caching for good is possible because the path contains the content's hash: a new image
        // gets a new path.
        EXPECT_EQ(got->headers.get("cache-control"), "public, max-age=86400, immutable");
        EXPECT_EQ(got->headers.get("cross-origin-resource-policy"), "cross-origin");
        EXPECT_EQ(got->headers.get("vary"), "Origin");
        // HEAD goes through the same route and keeps the content type, but its body is empty.
        auto head = serve("HEAD", path);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->body, "");
        EXPECT_EQ(head->headers.get("content-type"), "image/webp");
    }
    // A file that exists but that no record names; the icon's hash under the
    // banner's path; another method.
    const fs::path stray = dir.path() / "branding" / ("icon-" + std::string(64, 'c') + ".webp");
    std::ofstream(stray) << "x";
    const std::string c64(64, 'c');
    const std::string hash_a = hash_of(kImageA);
    // The first path has a file but no record. The second carries a hash that is on record, but
    // for the icon, while the banner slot is empty. Both get the same answer.
    for (const std::string& path : {joined({"/branding/icon/", c64, ".webp"}), joined({"/branding/banner/", hash_a, ".webp"})}) {
        auto refused = serve("GET", path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, "Image not found");
    }
    // The path still finds its route, so the refusal is about the method and not a "Not found".
    EXPECT_EQ(serve("DELETE", icon).error().message, "Unsupported method");
    // A referenced file gone from disk is a failure, not an empty image.
    fs::remove(icon_file(kImageA));
    // The document still names the icon, so the request gets past the reference check and fails on
    // reading the file.
    EXPECT_FALSE(serve("GET", icon));
}

}  // namespace
