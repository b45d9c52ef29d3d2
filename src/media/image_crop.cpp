// The crop of a branding upload, as the client's image editor sends it in the
// upload's query string.

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "media/images.hpp"

namespace tw {
namespace {

constexpr std::size_t kMaxCropQueryBytes = 128;
constexpr const char* kInvalidCrop = "Invalid image crop";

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
    const auto pairs = parse_form_urlencoded(url_query(query));
    if (pairs.size() != 1 || pairs[0].first != "crop") return fail(kInvalidCrop);
    const std::string& value = pairs[0].second;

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
