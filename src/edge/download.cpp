/*
 * Streams a GET through two callbacks that share a verdict and a body buffer with the function
 * around them. The head callback turns away a bad status or an oversized declared length before
 * any body is kept, and the body callback checks the running total. Afterwards the verdict, the
 * transfer's own result and the final status are judged in that order.
 */
#include "edge/download.hpp"

#include "edge/http_client.hpp"

namespace tw {

namespace {

enum class Verdict { ok, bad_status, too_large };

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<std::string> download_with_limit(const DownloadRequest& request, const EnvLookup& env) {
    Verdict verdict = Verdict::ok;
    std::string body;
    const ResponseHandlers handlers{
        .head =
            [&](const ResponseHead& head) {
                if (!is_success(head.status)) {
                    verdict = Verdict::bad_status;
                    return false;
                }
                if (head.declared_length && *head.declared_length > request.limit) {
                    verdict = Verdict::too_large;
                    return false;
                }
                return true;
            },
        .body =
            [&](std::string_view bytes) {
                // Checked before appending, because a length may be undeclared: with a limit of 10
                // and 8 bytes held, a piece of 3 is refused whole.
                if (body.size() + bytes.size() > request.limit) {
                    verdict = Verdict::too_large;
                    return false;
                }
                body.append(bytes);
                return true;
            },
    };
    const auto status =
        http_get(request.url, {request.timeout, request.connect_timeout, request.read_timeout}, env, handlers);
    // The verdict comes before the transfer's status, so a refusal made by a callback keeps its
    // own message whatever http_get returned for the stopped transfer.
    if (verdict == Verdict::bad_status) return fail("Download failed");
    if (verdict == Verdict::too_large) return fail("Download exceeds limit");
    if (!status) return std::unexpected(status.error());
    // A head without an ending blank line never reached the head check.
    if (!is_success(*status)) return fail("Download failed");
    return body;
}

}  // namespace tw
