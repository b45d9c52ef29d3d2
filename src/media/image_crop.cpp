// The crop of a branding upload, as the client's image editor sends it in the
// upload's query string.

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "media/images.hpp"

namespace tw {
namespace {

constexpr std::size_t kMaxCropQueryBytes = 128;
constexpr const char* kInvalidCrop = "Invalid image crop";

// The query as a URL parser leaves it: tabs and line breaks removed, trailing
// spaces and control characters (the end of the whole URL) stripped, and a
// "#" starting the fragment.
std::string url_query(std::string_view query) {
    std::string out;
    for (const char c : query) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        out.push_back(c);
    }
    while (!out.empty() && static_cast<unsigned char>(out.back()) <= 0x20) out.pop_back();
    if (const auto hash = out.find('#'); hash != std::string::npos) out.resize(hash);
    return out;
}

// A decimal floating-point number and nothing else: an optional sign, then
// digits with an optional point and exponent, or "inf", "infinity" or "nan"
// in any case. No spaces anywhere.
Result<double> parse_number(const std::string& text) {
    if (text.empty()) return fail("cannot parse float from empty string");
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') i = 1;
    std::string rest = text.substr(i);
    for (auto& ch : rest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool valid = rest == "inf" || rest == "infinity" || rest == "nan";
    if (!valid) {
        std::size_t j = 0;
        std::size_t digits = 0;
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
        if (j < rest.size() && rest[j] == '.') {
            ++j;
            while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
        }
        valid = digits > 0;
        if (valid && j < rest.size() && rest[j] == 'e') {
            ++j;
            if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
            const std::size_t start = j;
            while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j;
            valid = j > start;
        }
        valid = valid && j == rest.size();
    }
    if (!valid) return fail("invalid float literal");
    // The text is checked above; strtod reads exactly that grammar in the C
    // locale and gives infinity or zero where the value is out of range.
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Result<ImageCrop> parse_image_crop(std::string_view query) {
    if (query.empty()) return ImageCrop{};
    if (query.size() > kMaxCropQueryBytes) return fail(kInvalidCrop);
    const std::string clean = url_query(query);
    std::vector<std::string_view> pairs;
    std::string_view rest = clean;
    while (true) {
        const auto amp = rest.find('&');
        const auto piece = rest.substr(0, amp);
        if (!piece.empty()) pairs.push_back(piece);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (pairs.size() != 1) return fail(kInvalidCrop);
    const auto eq = pairs[0].find('=');
    const std::string key = form_decode(pairs[0].substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pairs[0].substr(eq + 1));
    if (key != "crop") return fail(kInvalidCrop);

    std::vector<double> numbers;
    std::size_t start = 0;
    while (true) {
        const auto comma = value.find(',', start);
        auto number = parse_number(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!number) return fail(number.error());
        numbers.push_back(*number);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != 3) return fail(kInvalidCrop);
    for (const double n : numbers)
        if (!std::isfinite(n)) return fail(kInvalidCrop);
    const ImageCrop crop{numbers[0], numbers[1], numbers[2]};
    if (crop.x < 0 || crop.x > 1 || crop.y < 0 || crop.y > 1 || crop.zoom < 1 || crop.zoom > 4)
        return fail(kInvalidCrop);
    return crop;
}

}  // namespace tw
