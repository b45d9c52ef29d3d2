/*
 * Builds the text shown for an Error and its chain of causes, and words system error numbers. The
 * report writes the message first and then the causes in stored order, aligning the later lines of
 * a multi-line cause under its first.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace tw {

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        // The piece after the last line feed is appended even when empty, so text ending in a line
        // feed still gets its indent.
        out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        out.append(indent, ' ');
        start = nl + 1;
    }
}

}  // namespace

std::string format_error_report(const Error& error) {
    std::string out = "Error: ";
    append_indented(out, error.message, 0);
    out.push_back('\n');
    if (error.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (error.causes.size() == 1) {
        out += "    ";
        append_indented(out, error.causes.front(), 4);
        out.push_back('\n');
        return out;
    }
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
        char index[32];
        // Five columns for the number plus ": " make seven characters, matching the indent of 7
        // below; the first cause starts with "    0: ".
        std::snprintf(index, sizeof index, "%5zu: ", i);
        out += index;
        append_indented(out, error.causes[i], 7);
        out.push_back('\n');
    }
    return out;
}

std::string system_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tw
