#include "base/ascii.hpp"

#include <algorithm>

namespace tw {

namespace {

bool same_folded(char a, char b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_folded);
}

bool ascii_icontains(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), same_folded) != text.end();
}

}  // namespace tw
