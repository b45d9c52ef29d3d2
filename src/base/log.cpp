#include "base/log.hpp"

#include <cstdio>

namespace tw {

namespace {

// The characters of Base64, Base64url, hexadecimal and ticket segments.
bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '-' || c == '_' || c == '.';
}

char printable(char c) { return c >= 0x20 && c < 0x7f ? c : '?'; }

std::string masked(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = i;
        while (run < text.size() && is_token_char(text[run])) ++run;
        if (run - i >= kMaskedRunLength) {
            out += "[masked]";
            i = run;
        } else if (run > i) {
            out.append(text.substr(i, run - i));
            i = run;
        } else {
            out.push_back(printable(text[i++]));
        }
    }
    return out;
}

void write_to_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

FailureLog& process_failure_log() {
    static FailureLog log(write_to_stderr, steady_monotonic_clock());
    return log;
}

}  // namespace

std::string failure_line(std::string_view where, std::string_view what) {
    std::string text = masked(what);
    if (text.size() > kFailureTextLimit) {
        text.resize(kFailureTextLimit);
        text += "...";
    }
    return "tessellwind: " + masked(where) + ": " + text + "\n";
}

FailureLog::FailureLog(Sink sink, const MonotonicClock& clock) : sink_(std::move(sink)), clock_(clock) {}

void FailureLog::report(std::string_view where, std::string_view what) noexcept {
    try {
        std::lock_guard lock(mutex_);
        const SteadyTime now = clock_.now();
        if (!started_ || now - window_start_ >= kFailureWindow) {
            started_ = true;
            window_start_ = now;
            lines_in_window_ = 0;
        }
        if (lines_in_window_ >= kFailureBurst) {
            ++held_back_;
            return;
        }
        ++lines_in_window_;
        if (held_back_ != 0) {
            sink_("tessellwind: " + std::to_string(held_back_) + " more failure reports were held back\n");
            held_back_ = 0;
        }
        sink_(failure_line(where, what));
    } catch (...) {
        // Out of memory while reporting: the report is lost, nothing else.
    }
}

void log_failure(std::string_view where, std::string_view what) noexcept {
    process_failure_log().report(where, what);
}

void log_failure(std::string_view where, const Error& error) noexcept {
    try {
        std::string text = error.message;
        for (const auto& cause : error.causes) text += ": " + cause;
        log_failure(where, std::string_view(text));
    } catch (...) {
        // Out of memory while reporting: the report is lost, nothing else.
    }
}

void log_failure(std::string_view where, std::exception_ptr error) noexcept {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_failure(where, std::string_view(e.what()));
    } catch (...) {
        log_failure(where, std::string_view("unknown exception"));
    }
}

}  // namespace tw
