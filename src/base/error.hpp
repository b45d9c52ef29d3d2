#pragma once
// Failures are values: every operation returns Result<T>, and an Error carries
// the one short message a user sees, the chain of causes beneath it, and for
// the two throttling kinds the delay after which a retry may succeed.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tw {

enum class ErrorKind {
    plain,
    // Too many requests: retry after `retry_after_ms`.
    throttled,
    // The room's slow mode holds the member back for `retry_after_ms`.
    slow_mode,
};

struct Error {
    std::string message;
    // Outermost first: causes[0] is what directly caused `message`.
    std::vector<std::string> causes;
    ErrorKind kind = ErrorKind::plain;
    std::uint64_t retry_after_ms = 0;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    static Error throttled(std::string msg, std::uint64_t retry_after_ms) {
        Error e(std::move(msg));
        e.kind = ErrorKind::throttled;
        e.retry_after_ms = retry_after_ms;
        return e;
    }
    static Error slow_mode(std::string msg, std::uint64_t retry_after_ms) {
        Error e(std::move(msg));
        e.kind = ErrorKind::slow_mode;
        e.retry_after_ms = retry_after_ms;
        return e;
    }

    // Wraps this error under a new outer message; the old message becomes the
    // first cause. A throttling kind and its delay stay with the wrapped
    // error, so a caller further out still answers with the retry delay.
    Error context(std::string outer) && {
        Error e(std::move(outer));
        e.kind = kind;
        e.retry_after_ms = retry_after_ms;
        e.causes.reserve(causes.size() + 1);
        e.causes.push_back(std::move(message));
        for (auto& c : causes) e.causes.push_back(std::move(c));
        return e;
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // Adds a cause at the end of the chain (the innermost).
    Error& caused_by(std::string cause) {
        causes.push_back(std::move(cause));
        return *this;
    }

    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The report printed on standard error when a command fails: "Error: " and the
// message, then "Caused by:" with one line per cause (numbered when there are
// two or more). Always ends with one line feed.
std::string format_error_report(const Error& error);

// The text of errno-style system errors, as the operating system words it.
std::string system_error_text(int errnum);

}  // namespace tw
