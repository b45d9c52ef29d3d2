#include "api/images.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/bounded_queue.hpp"
#include "base/time.hpp"
#include "media/assets.hpp"

namespace tw {

namespace {

namespace asio = boost::asio;
using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kCropText = "Invalid image crop. Reopen the image editor and try again.";
constexpr std::string_view kTooLongText = "This image took too long to process. Try a smaller or shorter animation.";
constexpr std::string_view kUnprocessedText = "This image could not be processed. Try another image file.";

// The slot a request's path names: a branding image ("icon", "banner") or
// an expression of a kind ("emoji", "gif") with its name.
struct ImageSlot {
    std::string kind;
    std::optional<std::string> name;
    bool is_branding = false;
};

ImageSlot read_slot(const ApiRequest& request) {
    ImageSlot slot{std::string(request.capture("kind")), std::nullopt, !request.captures.has("name")};
    if (!slot.is_branding) slot.name = std::string(request.capture("name"));
    return slot;
}

bool is_identity_encoding(const HttpHeaders& headers) {
    const auto encoding = headers.get("content-encoding");
    return !encoding || *encoding == "identity";
}

// The declared type as the intake reads it: empty unless visible text.
std::string declared_type(const HttpHeaders& headers) {
    const auto type = headers.get("content-type");
    if (!type) return {};
    for (char c : *type)
        if (c < 0x20 || c > 0x7E) return {};
    return std::string(*type);
}

// The owner check, the budget and the library's first check, under the lock.
Result<void> check_change(ServerState& state, const std::string& member_id, const ImageSlot& slot, bool put,
                          std::int64_t now) {
    const Json& document = state.store.document().state;
    if (!is_text(field(document, "ownerId"), member_id) || !standing(state.store, member_id).member())
        return fail("Only the owner can change images");
    if (auto admitted = admit_image_change(state.api, now); !admitted) return admitted;
    if (put && !slot.is_branding) {
        const auto expressions = array_field(document, "expressions");
        if (expressions.size() >= kMaxExpressions || any_with_kind_and_name(expressions, slot.kind, *slot.name))
            return fail("Expression already exists or library is full");
    }
    return {};
}

using ConversionQueue = BoundedQueue<Result<Bytes>>;

// Closes the answer when the conversion job ends, or is dropped unrun, so
// the waiter learns that no result will come.
struct ConversionAnswer {
    std::shared_ptr<ConversionQueue> queue;
    explicit ConversionAnswer(std::shared_ptr<ConversionQueue> q) : queue(std::move(q)) {}
    ConversionAnswer(ConversionAnswer&&) noexcept = default;
    ConversionAnswer& operator=(ConversionAnswer&&) = delete;
    ~ConversionAnswer() {
        if (queue) queue->close();
    }
};

// What came of the conversion within its wait.
struct Converted {
    enum class Outcome { done, timed_out, no_result } outcome = Outcome::no_result;
    Result<Bytes> result = fail("No result");
};

// Runs the conversion in the blocking pool and waits for it at most
// `conversion.wait`. The job holds its share of the image permit until it
// ends, however long after the wait it does.
awaitable<Converted> convert_within(ServerContext& context, const ImageConversion& conversion, std::string body,
                                    std::string kind, std::string content_type, ImageCrop crop,
                                    std::shared_ptr<SemaphorePermit> permit) {
    auto queue = std::make_shared<ConversionQueue>(1);
    auto job = [answer = ConversionAnswer(queue), permit = std::move(permit), body = std::move(body),
                kind = std::move(kind), content_type = std::move(content_type), crop,
                convert = conversion.convert]() mutable {
        auto run = [&]() -> Result<Bytes> {
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
            return convert(bytes, kind, content_type, crop);
        };
        auto result = detail::invoke_blocking<Result<Bytes>>(run);
        // The share goes before the answer, so a waiter that goes on at once
        // finds the permit as the rest of its request left it.
        permit.reset();
        answer.queue->try_push(std::move(result));
    };
    context.blocking.post(std::move(job));

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, conversion.wait);
    auto outcome = co_await (queue->pop() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return Converted{Converted::Outcome::timed_out, fail("Timed out")};
    auto& answer = std::get<0>(outcome);
    if (!answer) co_return Converted{};
    co_return Converted{Converted::Outcome::done, std::move(*answer)};
}

}  // namespace

Result<void> admit_image_change(ApiTables& tables, std::int64_t now) {
    CountingWindow& window = tables.image_change_budget;
    if (now - static_cast<std::int64_t>(window.start) >= kImageChangeWindowSeconds) {
        window = CountingWindow{static_cast<std::uint64_t>(now), 1};
        return {};
    }
    if (window.count < UINT32_MAX) ++window.count;
    if (window.count > kMaxImageChangesPerWindow) return fail("Upload budget exceeded");
    return {};
}

std::string_view image_failure_text(std::string_view error) {
    if (error == "Image dimensions exceed limit")
        return "This image has too many pixels. Reduce its dimensions and try again.";
    if (error == "Banners require a still image" || error == "Banners require a still PNG, JPEG or WebP")
        return "Choose a still PNG, JPEG or WebP for the server banner.";
    if (error == "Animation exceeds frame/pixel limit")
        return "This animation has too many frames or pixels. Use up to 200 frames and a smaller image.";
    if (error == "The image type does not match its contents")
        return "This file's image format does not match its file type. Export it again and retry.";
    if (error == "Animation output too large; use a shorter or simpler animation")
        return "The optimized animation is still too large. Shorten it or reduce its detail and try again.";
    return kUnprocessedText;
}

namespace {

// Whether the committed document, as its shelf gives it without the lock,
// lets `member_id` change the slot: the owner, and for a new expression
// room in the library and no expression of that kind and name. What it
// cannot tell (membership, the budget) the step under the lock asks.
bool owner_may_change(const CommittedState& committed, const std::string& member_id, const ImageSlot& slot) {
    if (committed.state == nullptr) return false;
    const auto owner = committed.state->find("ownerId");
    if (owner == committed.state->end() || !is_text(owner->second, member_id)) return false;
    if (slot.is_branding) return true;
    const auto expressions = committed.state->find("expressions");
    if (expressions == committed.state->end() || !expressions->second.is_array()) return true;
    const auto& items = expressions->second.get_ref<const Json::array_t&>();
    return items.size() < kMaxExpressions && !any_with_kind_and_name(items, slot.kind, *slot.name);
}

// What a change brings to its step under the lock: what the request asks,
// read before it, and for a store the image converted and written ahead,
// when the committed document let the requester have it done.
struct ImageAhead {
    Result<ImageCrop> crop = ImageCrop{};
    bool identity = true;
    // Whether the conversion ran, and what came of it.
    bool converted_ahead = false;
    Converted converted;
    Result<std::string> written = fail("Not written");
    // The file, when the write made it.
    std::optional<std::filesystem::path> created;
    std::optional<EarlyChange> early;
};

// After the check under the lock, in a step of its own: the request's
// reading, the conversion, the write and the change, as a change that
// did not have them made ahead.
awaitable<Result<HttpResponse>> convert_and_apply(ServerContext& context, const ApiRequest& request,
                                                  const ImageSlot& slot, ImageChangeJob job,
                                                  ImageConversion conversion) {
    ImageCrop crop;
    if (slot.is_branding) {
        auto parsed = parse_image_crop(request.query);
        if (!parsed) co_return json_error_response(400, kCropText);
        crop = *parsed;
    }
    if (!is_identity_encoding(request.headers)) co_return fail("Compressed uploads unsupported");
    auto converted = co_await convert_within(context, conversion, request.body, slot.kind,
                                             declared_type(request.headers), crop, job.permit);
    switch (converted.outcome) {
        case Converted::Outcome::timed_out: co_return json_error_response(400, kTooLongText);
        case Converted::Outcome::no_result: co_return json_error_response(400, kUnprocessedText);
        case Converted::Outcome::done: break;
    }
    if (!converted.result) co_return json_error_response(400, image_failure_text(converted.result.error().message));
    job.image = std::move(*converted.result);
    co_return co_await apply_image_change(context, std::move(job));
}

// What the step under the lock decided: an answer, the change staged, or
// neither (the conversion and write are yet to be made).
struct ImageStep {
    std::optional<Result<HttpResponse>> answer;
    std::optional<Later<Result<CommittedImageChange>>> committed;
};

ImageStep answered(Result<HttpResponse> answer) { return ImageStep{std::move(answer), std::nullopt}; }

}  // namespace

awaitable<Result<HttpResponse>> handle_image_change(ServerContext& context, const ApiRequest& request,
                                                    ImageConversion conversion) {
    const ImageSlot slot = read_slot(request);
    // One image change at a time; a second one is refused, never queued. A
    // member without access learns that first.
    auto taken = context.image_permits.try_acquire();
    if (!taken) {
        if (auto entered = co_await run_locked_entry_alone(context, request.locked_entry); !entered)
            co_return fail(std::move(entered.error()));
        co_return fail("Image change in progress");
    }
    auto permit = std::make_shared<SemaphorePermit>(std::move(*taken));
    const bool put = request.method == "PUT";
    const std::string& member_id = request.ticket->account;
    ImageChangeJob job{slot.kind, member_id, std::nullopt, slot.name, request.ticket->expires_at, slot.is_branding,
                       permit};

    // The conversion and the file come before the one step under the lock
    // when the committed document lets the requester have them; the step
    // then answers in the order of a check made first, and a file written
    // for a change it refuses goes again. The change itself is made ahead
    // too, on the head of the moment.
    ImageAhead ahead;
    if (put) {
        if (slot.is_branding) ahead.crop = parse_image_crop(request.query);
        ahead.identity = is_identity_encoding(request.headers);
        if (ahead.crop && ahead.identity && owner_may_change(context.committed_shelf->get(), member_id, slot)) {
            ahead.converted_ahead = true;
            ahead.converted = co_await convert_within(context, conversion, request.body, slot.kind,
                                                      declared_type(request.headers), *ahead.crop, permit);
        }
    }
    const bool convertible = !put || (ahead.converted_ahead && ahead.converted.outcome == Converted::Outcome::done &&
                                      ahead.converted.result);
    if (convertible) {
        if (put) job.image = std::move(*ahead.converted.result);
        auto write = [&context, &job, &ahead, put] {
            std::optional<std::string> asset_path;
            if (put) {
                ahead.written = write_asset_file(context.data_dir, job, &ahead.created);
                if (!ahead.written) return;
                asset_path = *ahead.written;
            }
            const std::string now_text = format_rfc3339(system_wall_clock().now());
            ahead.early = make_early_change(*context.head_shelf, image_edit(job, asset_path, now_text));
        };
        if (auto made = co_await run_blocking(context.blocking, std::move(write)); !made)
            co_return fail(std::move(made.error()));
    }

    auto step = [&member_id, &slot, &job, &ahead, put](ServerState& state) -> Result<ImageStep> {
        const SystemTime now = system_wall_clock().now();
        if (auto checked = check_change(state, member_id, slot, put, unix_seconds(now)); !checked)
            return answered(fail(std::move(checked.error())));
        std::optional<std::string> asset_path;
        if (put) {
            if (!ahead.crop) return answered(json_error_response(400, kCropText));
            if (!ahead.identity) return answered(fail("Compressed uploads unsupported"));
            if (!ahead.converted_ahead) return ImageStep{};
            switch (ahead.converted.outcome) {
                case Converted::Outcome::timed_out: return answered(json_error_response(400, kTooLongText));
                case Converted::Outcome::no_result: return answered(json_error_response(400, kUnprocessedText));
                case Converted::Outcome::done: break;
            }
            if (!ahead.converted.result)
                return answered(json_error_response(400, image_failure_text(ahead.converted.result.error().message)));
            if (!ahead.written) return answered(fail(ahead.written.error()));
            asset_path = *ahead.written;
        }
        return ImageStep{std::nullopt, commit_image_change(state, job, asset_path, unix_seconds(now),
                                                           format_rfc3339(now), &ahead.early)};
    };
    auto decided = co_await under_request_guard(context, request.locked_entry, std::move(step));
    // What is left of the early change goes before the wait for durability:
    // its permit is one of the few.
    ahead.early.reset();
    if (!decided) co_return fail(std::move(decided.error()));
    if (!decided->answer && !decided->committed)
        co_return co_await convert_and_apply(context, request, slot, std::move(job), std::move(conversion));
    Result<CommittedImageChange> committed = fail("Not committed");
    if (decided->committed) committed = co_await decided->committed->take();
    if (!committed && ahead.created) {
        auto remove = [&file = *ahead.created] {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        };
        co_await run_blocking(context.blocking, std::move(remove));
    }
    if (decided->answer) co_return std::move(*decided->answer);
    if (!committed) co_return fail(std::move(committed.error()));
    co_return co_await finish_image_change(context, std::move(*committed));
}

awaitable<Result<HttpResponse>> handle_asset_file(ServerContext& context, const ApiRequest& request) {
    AssetFile file{std::nullopt, request.capture("hash")};
    if (request.captures.has("kind")) file.branding_kind = request.capture("kind");
    co_return co_await serve_asset_file(context, request.method, file);
}

}  // namespace tw
