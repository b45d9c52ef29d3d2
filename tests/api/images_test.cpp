// The image change route's own steps on a real context and store: the
// budget, the owner check, the conversion's wait and its permit, and the
// owner's texts for each refusal. The conversion is replaced where a test
// must hold it or make it fail in a given way; the end-to-end tests send
// real images through the real intake.

#include "api/images.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "startup/routes.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;
using twtest::run_on;
using Bytes = std::vector<std::uint8_t>;

// Both ids are listed as members by the fixture below and the first is its ownerId, so a refusal
// of kMember is about ownership and not about membership.
const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kMember = "tw_" + std::string(64, 'b');

// The window opens with the first request and is counted in whole seconds. Ten calls at t0 to t0 +
// 9 pass. The one at t0 + 59 is still inside the minute and fails, yet it raises the count to 11.
// At t0 + 60 a new window starts and the count is back at 1.
TEST(ImageChangeBudget, TenAMinuteForTheWholeServerRefusalsIncluded) {
    tw::ApiTables tables;
    const std::int64_t t0 = 1'000'000;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(tw::admit_image_change(tables, t0 + i).has_value()) << i;
    EXPECT_EQ(tw::admit_image_change(tables, t0 + 59).error().message, "Upload budget exceeded");
    EXPECT_EQ(tables.image_change_budget.count, 11u);
    // The new window is measured from t0 and not from the latest request, so the refusal one
    // second earlier does not prolong the wait.
    EXPECT_TRUE(tw::admit_image_change(tables, t0 + 60).has_value());
    EXPECT_EQ(tables.image_change_budget.count, 1u);
}

// The match is on the exact error text. The last two rows show the fallback: an error without a
// text of its own, and a known one that differs just in the case of its first letter, both get the
// general answer. Rewording an error in the intake therefore loses its specific text unless this
// mapping changes too.
TEST(ImageChangeTexts, EachConversionRefusalHasItsText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Image dimensions exceed limit", "This image has too many pixels. Reduce its dimensions and try again."},
        {"Banners require a still image", "Choose a still PNG, JPEG or WebP for the server banner."},
        {"Banners require a still PNG, JPEG or WebP", "Choose a still PNG, JPEG or WebP for the server banner."},
        {"Animation exceeds frame/pixel limit",
         "This animation has too many frames or pixels. Use up to 200 frames and a smaller image."},
        {"The image type does not match its contents",
         "This file's image format does not match its file type. Export it again and retry."},
        {"Animation output too large; use a shorter or simpler animation",
         "The optimized animation is still too large. Shorten it or reduce its detail and try again."},
        {"Not a JPEG file: starts with 0x00 0x00", "This image could not be processed. Try another image file."},
        {"image dimensions exceed limit", "This image could not be processed. Try another image file."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(tw::image_failure_text(error), text) << error;
}

// Calls the change handler directly, without the dispatcher, on a context whose document holds an
// owner and one plain member. The request builder and the route check in change stand in for what
// the handler would otherwise be given from outside.
struct ImageRoute : ::testing::Test {
    twtest::TempDir dir;
    // Declared before the context, whose blocking work (the conversions, the
    // store's writer) runs on its pool: its end waits for that work before
    // its threads and executors go.
    std::unique_ptr<tw::Runtime> runtime = std::move(*tw::Runtime::build(2));
    std::shared_ptr<tw::ServerContext> context = twtest::make_context(
        dir.path(), Json::object(), std::make_shared<tw::IceProvider>(),
        Json{{"ownerId", kOwner}, {"members", Json::array({{{"id", kOwner}}, {{"id", kMember}}})}},
        tw::steady_monotonic_clock(), tw::system_wall_clock(), runtime->blocking());

    // Builds a request as the handler expects it. The body is not an image, which does no harm
    // here because the tests replace the conversion that would read it.
    static tw::ApiRequest request(std::string method, std::string path, const std::string& member = kOwner,
                                  std::string query = {}) {
        tw::ApiRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.query = std::move(query);
        r.body = "image bytes";
        // The captures come from the real route table, so a path such as /expressions/emoji/wave
        // is split in the same way as in the server.
        r.captures = tw::find_route(r.method, r.path).captures;
        // The ticket expires 600 seconds after the present wall clock time, far longer than a test
        // runs.
        r.ticket = tw::VerifiedTicket{member, Json::object(), tw::unix_seconds(tw::system_wall_clock().now()) + 600};
        return r;
    }

    // Through the route table: a method its row does not serve is refused
    // there, as the front end refuses it, and never reaches the handler.
    tw::Result<tw::HttpResponse> change(const tw::ApiRequest& r, tw::ImageConversion conversion) {
        const tw::Route* row = tw::find_route(r.method, r.path).route;
        if (row == nullptr) return tw::fail("Not found");
        if (!row->shape.allows(r.method)) return tw::fail("Unsupported method");
        // The lambda refers to the request and the conversion on this stack frame, which works
        // because run_on returns the finished reply and the frame lives until then. The conversion
        // is moved out, so one call to change uses it once.
        return run_on<tw::Result<tw::HttpResponse>>(
            *runtime, [&]() { return tw::handle_image_change(*context, r, std::move(conversion)); });
    }

    // Reads the count under the server's lock, as the handler may change it from the runtime's
    // threads. The guard goes at the end of the coroutine, so the next request can take the lock.
    std::uint32_t budget_count() {
        return run_on<std::uint32_t>(*runtime, [&]() -> boost::asio::awaitable<std::uint32_t> {
            auto guard = co_await context->server_state.lock();
            co_return guard->api.image_change_budget.count;
        });
    }
};

// Gives a conversion that ignores its input and returns its own copy of the result, a failure
// included. The ten seconds are its wait, which an immediate return does not come near.
tw::ImageConversion converting_to(tw::Result<Bytes> result) {
    return {[result](std::span<const std::uint8_t>, std::string_view, std::string_view, const tw::ImageCrop&) {
                return result;
            },
            std::chrono::seconds(10)};
}

// Keeps the two kinds of refusal apart: a failed result reads "error: " and its message, while a
// refusal already made into a response reads as its status and body, such as "400 {...}". The
// cases below rely on that difference.
std::string reply_text(const tw::Result<tw::HttpResponse>& reply) {
    if (!reply) return "error: " + reply.error().message;
    return std::to_string(reply->status) + " " + reply->body;
}

// The cases share one context and run in order, so each builds on the budget and the stored images
// left by those before it. A case put in the middle shifts the later counts, and one that charges
// the budget also moves the point where the limit of ten is reached.
TEST_F(ImageRoute, EachStepAnswersInItsOrder) {
    const Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    auto gzip = request("PUT", "/branding/icon");
    gzip.headers.add("content-encoding", "gzip");
    auto identity = request("PUT", "/expressions/emoji/wave");
    identity.headers.add("content-encoding", "identity");
    auto capitalised = request("PUT", "/expressions/emoji/wave");
    // The header value is compared with its case: "identity" is accepted in the expression case
    // below, and "Identity" is refused like a compressed upload.
    capitalised.headers.add("content-encoding", "Identity");
    struct Case {
        std::string name;
        tw::ApiRequest request;
        // The conversion's result; none: it throws.
        std::optional<tw::Result<Bytes>> converted;
        std::string reply;
        // The budget's total after the case, not what the case added.
        std::uint32_t counted;
    };
    std::vector<Case> cases;
    // The count stays at 0, so a member who is not the owner cannot use up the owner's budget.
    cases.push_back({"a member who is not the owner", request("PUT", "/branding/icon", kMember),
                     webp, "error: Only the owner can change images", 0});
    // The refusal comes from the route table's check in change, before the handler is called,
    // which is why nothing is counted.
    cases.push_back({"another method", request("POST", "/branding/icon"), webp,
                     "error: Unsupported method", 0});
    // From here on the requests are charged even when they fail: the crop holds three numbers, is
    // refused, and the count becomes 1.
    cases.push_back({"a crop that cannot be read", request("PUT", "/branding/banner", kOwner, "crop=2,0,1"),
                     webp, R"(400 {"error":"Invalid image crop. Reopen the image editor and try again."})",
                     1});
    cases.push_back({"a compressed upload", gzip, webp, "error: Compressed uploads unsupported", 2});
    cases.push_back({"encoding written in another case", capitalised, webp,
                     "error: Compressed uploads unsupported", 3});
    cases.push_back({"a refusal of the intake", request("PUT", "/branding/icon"),
                     tw::fail("Image dimensions exceed limit"),
                     R"(400 {"error":"This image has too many pixels. Reduce its dimensions and try again."})", 4});
    // The exception becomes an ordinary 400 with the general text, and its own message does not
    // reach the reply.
    cases.push_back({"a conversion that throws", request("PUT", "/branding/icon"),
                     std::nullopt,
                     R"(400 {"error":"This image could not be processed. Try another image file."})", 5});
    cases.push_back({"an expression", identity, webp, R"(200 {"ok":true})", 6});
    // The name is taken by the case before, so the store is refused. This request has no
    // content-encoding header at all, which passes just as "identity" does.
    cases.push_back({"the same expression again", request("PUT", "/expressions/emoji/wave"), webp,
                     "error: Expression already exists or library is full", 7});
    cases.push_back({"its removal", request("DELETE", "/expressions/emoji/wave"), webp,
                     R"(200 {"ok":true})", 8});
    // The file name in the reply is the SHA-256 of the converted bytes, not of the request's body,
    // followed by .webp.
    cases.push_back({"an icon", request("PUT", "/branding/icon"), webp,
                     R"(200 {"branding":{"banner":null,"icon":"/branding/icon/)" +
                         tw::sha256_hex(std::string(webp.begin(), webp.end())) + R"(.webp"},"serverId":")" +
                         twtest::kServerTestCommunityId + R"("})",
                     9});
    // The last request the budget admits. It also takes away the icon stored just before, which
    // the check of the folders at the end depends on.
    cases.push_back({"the tenth of the minute", request("DELETE", "/branding/icon"), webp,
                     R"(200 {"branding":{"banner":null,"icon":null},"serverId":")" +
                         std::string(twtest::kServerTestCommunityId) + R"("})",
                     10});
    cases.push_back({"the eleventh", request("DELETE", "/branding/icon"), webp,
                     "error: Upload budget exceeded", 11});
    // Converted and written before the budget refuses it: the file goes.
    cases.push_back({"a store past the budget", request("PUT", "/expressions/emoji/late"), webp,
                     "error: Upload budget exceeded", 12});
    for (auto& c : cases) {
        tw::ImageConversion conversion;
        if (c.converted) {
            conversion = converting_to(*c.converted);
        } else {
            // Only the function is replaced; the wait keeps the default of the type.
            conversion.convert = [](std::span<const std::uint8_t>, std::string_view, std::string_view,
                                    const tw::ImageCrop&) -> tw::Result<Bytes> { throw std::runtime_error("boom"); };
        }
        EXPECT_EQ(reply_text(change(c.request, std::move(conversion))), c.reply) << c.name;
        EXPECT_EQ(budget_count(), c.counted) << c.name;
    }
    // Nothing is left that the document does not name.
    for (const char* folder : {"branding", "expressions"}) {
        // A folder may be absent or present but empty. The wave expression and the icon were
        // removed by their own cases, and the late expression was refused after its file was
        // written.
        const auto path = dir.path() / folder;
        EXPECT_TRUE(!std::filesystem::exists(path) || std::filesystem::is_empty(path)) << folder;
    }
}

// Shows that the time limit ends the wait and not the work. The permit stays with the running
// conversion, so that a caller who gives up and tries again cannot start a second one beside it.
TEST_F(ImageRoute, AConversionPastItsWaitKeepsThePermitUntilItEnds) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    auto started_future = started.get_future();
    // The function refers to the promises of this test and runs on after change has returned. The
    // test must therefore not end before the conversion does, which the wait for the permit below
    // takes care of.
    tw::ImageConversion slow{[&](std::span<const std::uint8_t>, std::string_view, std::string_view,
                                 const tw::ImageCrop&) -> tw::Result<Bytes> {
                                 started.set_value();
                                 released.wait();
                                 return Bytes{'R', 'I', 'F', 'F'};
                             },
                             std::chrono::milliseconds(200)};
    EXPECT_EQ(reply_text(change(request("PUT", "/branding/icon"), slow)),
              R"(400 {"error":"This image took too long to process. Try a smaller or shorter animation."})");
    // A reply after 200 milliseconds does not by itself prove that the function was entered, so
    // the test waits for its signal before it relies on the work being in progress.
    started_future.wait();
    // The conversion still runs: a second change is refused at once.
    EXPECT_EQ(reply_text(change(request("DELETE", "/branding/icon"), converting_to(Bytes{}))),
              "error: Image change in progress");
    release.set_value();
    // Once it has ended, its permit is back.
    std::optional<tw::SemaphorePermit> permit;
    // The permit comes back some time after the release, on another thread, hence the repeated
    // attempt. A successful attempt leaves the permit held by this test.
    EXPECT_TRUE(twtest::eventually([&] { return (permit = context->image_permits.try_acquire()).has_value(); }));
    // Must come before the next change, which would otherwise find the permit taken and be
    // refused.
    permit.reset();
    // Compares just the status, the first three characters; a failed result would give "err".
    EXPECT_EQ(reply_text(change(request("DELETE", "/branding/icon"), converting_to(Bytes{}))).substr(0, 3), "200");
}

}  // namespace
