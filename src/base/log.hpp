#pragma once
// Reports of failures the server swallows on purpose: a task's exception, a
// dropped connection's error, a loop's pass that failed. Each is reported
// once, as one line on standard error:
//   tessellwind: <where>: <what>
// At most kFailureBurst lines go out per kFailureWindow, so a fault that
// repeats on every request cannot flood the log; the lines held back are
// counted and the count goes out with the next line. The text is cut short
// and every long run of token characters (tickets, keys, codes) is masked,
// so no secret or ticket reaches the log. Nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace tw {

inline constexpr std::size_t kFailureBurst = 20;
inline constexpr std::chrono::seconds kFailureWindow{60};
// Longest `what` text kept, in bytes, after masking.
inline constexpr std::size_t kFailureTextLimit = 200;
// Runs of this many token characters or more are masked.
inline constexpr std::size_t kMaskedRunLength = 24;

void log_failure(std::string_view where, std::string_view what) noexcept;
// The same for a caught exception: its own text, when it has one.
void log_failure(std::string_view where, std::exception_ptr error) noexcept;
// The same for an error value: its message and its causes.
void log_failure(std::string_view where, const Error& error) noexcept;

// The line that reports one failure, line feed included: control bytes and
// bytes outside ASCII become '?', long token runs become "[masked]", and
// the text is cut at kFailureTextLimit.
std::string failure_line(std::string_view where, std::string_view what);

// The rate-limited writer behind log_failure, with its output and clock open
// to tests.
class FailureLog {
public:
    using Sink = std::function<void(std::string_view line)>;

    FailureLog(Sink sink, const MonotonicClock& clock);
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    void report(std::string_view where, std::string_view what) noexcept;

private:
    Sink sink_;
    const MonotonicClock& clock_;
    std::mutex mutex_;
    SteadyTime window_start_{};
    std::size_t lines_in_window_ = 0;
    std::uint64_t held_back_ = 0;
    bool started_ = false;
};

}  // namespace tw
