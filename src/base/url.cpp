#include "base/url.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace tw {

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kBadIdn = "invalid international domain name";

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

int hex_value(char32_t c) {
    if (ascii_digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The percent-encode sets, each the one before it plus a few characters.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::userinfo:
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|')
                return true;
            [[fallthrough]];
        case EncodeSet::path:
            if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
            [[fallthrough]];
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    }
    return true;
}

void append_percent_byte(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

// UTF-8 percent-encodes one scalar value.
void encode(std::string& out, char32_t c, EncodeSet set) {
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (const char b : bytes) append_percent_byte(out, static_cast<unsigned char>(b));
}

std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size() && hex_value(static_cast<unsigned char>(bytes[i + 1])) >= 0 &&
            hex_value(static_cast<unsigned char>(bytes[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(bytes[i + 2]))));
            i += 2;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

bool forbidden_domain_code_point(char32_t c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------

// A part's value, saturated well above anything an address can hold so that
// long digit runs cannot overflow; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int digit = hex_value(static_cast<unsigned char>(c));
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), std::uint64_t{1} << 40);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(kBadIpv4);
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return fail(kBadIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(kBadIpv4);
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(kBadIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

Result<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(kBadIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return fail(kBadIpv6);
        if (at(p) == ':') {
            if (compress) return fail(kBadIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && ascii_hex(at(p))) {
            value = value * 0x10 + static_cast<std::uint32_t>(hex_value(at(p)));
            ++p, ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return fail(kBadIpv6);
            p -= length;
            if (piece > 6) return fail(kBadIpv6);
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail(kBadIpv6);
                }
                if (!ascii_digit(at(p))) return fail(kBadIpv6);
                while (ascii_digit(at(p))) {
                    const std::uint32_t number = at(p) - '0';
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return fail(kBadIpv6);
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return fail(kBadIpv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail(kBadIpv6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return fail(kBadIpv6);
        } else if (at(p) != kEof) {
            return fail(kBadIpv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece, --swaps;
        }
    } else if (piece != 8) {
        return fail(kBadIpv6);
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written "::".
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) ++run;
        if (run > best) best = run, compress = i;
        i += run == 0 ? 1 : run;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (address[i] >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

// ---- Domains ----------------------------------------------------------

struct CloseIdna {
    void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// UTS #46 as the Standard sets it for URLs: nontransitional, with the bidi
// and joiner checks, without the STD3 ASCII rules (the forbidden domain code
// points are checked after it instead). The instance is immutable and
// shared by every thread.
const UIDNA* idna() {
    static const std::unique_ptr<UIDNA, CloseIdna> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return std::unique_ptr<UIDNA, CloseIdna>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return instance.get();
}

// ICU reports these whatever the options; the Standard turns off the checks
// they belong to (CheckHyphens, VerifyDnsLength) for URLs.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// What ICU's UTS #46 makes of `text`: the domain in ASCII (or, with
// `to_unicode`, with its A-labels decoded) and the errors it found.
struct Uts46Result {
    std::string text;
    std::uint32_t errors = 0;
};

Result<Uts46Result> run_uts46(const UIDNA* converter, std::string_view text, bool to_unicode = false) {
    const auto convert = to_unicode ? uidna_nameToUnicodeUTF8 : uidna_nameToASCII_UTF8;
    std::string out(text.size() * 4 + 64, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length = convert(converter, text.data(), static_cast<std::int32_t>(text.size()),
                                            out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(length) > out.size()) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) return fail(kBadIdn);
        out.resize(static_cast<std::size_t>(length));
        return Uts46Result{std::move(out), info.errors & ~kIgnoredIdnaErrors};
    }
}

// A right-to-left label: one with a character of bidi class R, AL or AN.
bool right_to_left(std::string_view label) {
    for (const char32_t c : decode_utf8_lossy(label)) {
        const UCharDirection direction = u_charDirection(static_cast<UChar32>(c));
        if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC || direction == U_ARABIC_NUMBER)
            return true;
    }
    return false;
}

bool all_ascii_digits(std::string_view label) {
    return !label.empty() && label.find_first_not_of("0123456789") == std::string_view::npos;
}

// ICU 72 holds every label of a domain with a right-to-left label to the
// Bidi rule, so it refuses "1.\u05D0" for its label "1"; UTS #46 as the
// Standard reads it today accepts a label of ASCII digits that stands before
// the first right-to-left label, where it shows in the same place whichever
// way the name runs. One after a right-to-left label stays refused: it would
// show joined to the right-to-left run before it. True when such leading
// digit labels are all that the rule refuses in `ascii` (the domain as ICU
// wrote it): with each of them replaced by a letter, ICU finds nothing wrong.
bool only_leading_digit_labels_break_bidi(const UIDNA* converter, const std::string& ascii) {
    auto shown = run_uts46(converter, ascii, true);
    if (!shown) return false;
    const std::vector<std::string_view> labels = split_dots(ascii);
    const std::vector<std::string_view> decoded = split_dots(shown->text);
    if (labels.size() != decoded.size()) return false;
    std::string relaxed;
    bool relaxes = false;
    bool after_right_to_left = false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) relaxed += '.';
        after_right_to_left = after_right_to_left || right_to_left(decoded[i]);
        const bool digits_first = !after_right_to_left && all_ascii_digits(labels[i]);
        relaxed += digits_first ? std::string_view("a") : labels[i];
        relaxes = relaxes || digits_first;
    }
    if (!relaxes) return false;
    const auto checked = run_uts46(converter, relaxed);
    return checked && checked->errors == 0;
}

Result<std::string> uts46_to_ascii(const std::string& domain) {
    const UIDNA* converter = idna();
    if (converter == nullptr) return fail(kBadIdn);
    auto converted = run_uts46(converter, domain);
    if (!converted) return fail(std::move(converted.error()));
    if (converted->errors == 0) return std::move(converted->text);
    if (converted->errors == UIDNA_ERROR_BIDI && only_leading_digit_labels_break_bidi(converter, converted->text))
        return std::move(converted->text);
    return fail(kBadIdn);
}

// Whether UTS #46 would do more to `domain` than fold its case: it holds
// something beyond ASCII or a label that claims to be punycode.
bool needs_uts46(std::string_view domain) {
    for (const char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    for (const std::string_view label : split_dots(domain))
        if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) return true;
    return false;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
    std::string ascii;
    if (needs_uts46(domain)) {
        auto converted = uts46_to_ascii(domain);
        if (!converted) return converted;
        ascii = std::move(*converted);
    } else {
        ascii = ascii_lowercase(domain);
    }
    if (ascii.empty()) return fail(kBadIdn);
    for (const char c : ascii) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return fail(kBadIdn);
        if (forbidden_domain_code_point(byte)) return fail(kBadDomainChar);
    }
    return ascii;
}

Result<UrlHost> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (const char32_t c : input) {
        if (forbidden_host_code_point(c)) return fail(kBadDomainChar);
        encode(out, c, EncodeSet::c0_control);
    }
    return UrlHost{out.empty() ? UrlHostKind::empty : UrlHostKind::opaque, std::move(out)};
}

Result<UrlHost> parse_host(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail(kBadIpv6);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(std::move(address.error()));
        return UrlHost{UrlHostKind::ipv6, "[" + serialize_ipv6(*address) + "]"};
    }
    if (opaque) return parse_opaque_host(input);
    auto ascii = domain_to_ascii(to_well_formed_utf8(percent_decode(to_utf8(input))));
    if (!ascii) return fail(std::move(ascii.error()));
    if (ends_in_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return fail(std::move(address.error()));
        return UrlHost{UrlHostKind::ipv4, serialize_ipv4(*address)};
    }
    return UrlHost{UrlHostKind::domain, std::move(*ascii)};
}

// ---- Paths --------------------------------------------------------------

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

void shorten(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces stripped, tabs and line breaks
// removed anywhere.
std::u32string clean_input(std::string_view text, bool strip_leading) {
    std::u32string input = decode_utf8_lossy(text);
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (strip_leading && begin < end && input[begin] <= 0x20) ++begin;
    while (end > begin && input[end - 1] <= 0x20) --end;
    std::u32string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
    return out;
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::string Url::pathname() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    for (const std::string& segment : path) out += "/" + segment;
    return out;
}

std::string Url::serialize(bool exclude_fragment) const {
    std::string out = scheme + ":";
    if (host_kind != UrlHostKind::none) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without it the path's empty first segment would read back as a
        // host ("web+demo:/.//not-a-host/").
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (!exclude_fragment && fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view text) {
    const std::u32string input = clean_input(text, true);
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    const auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? input[static_cast<std::size_t>(i)] : kEof; };

    Url url;
    State state = State::scheme_start;
    std::u32string buffer;
    // The path state's segment, already percent-encoded.
    std::string segment;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = false;
    // What ends the authority, and so the host and the port.
    const auto ends_authority = [&special](char32_t ch) {
        return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
    };
    // "?" starts the query and "#" the fragment, wherever the path ends.
    const auto begin_query_or_fragment = [&url, &state](char32_t ch) {
        if (ch == '?') {
            url.query = "";
            state = State::query;
        } else if (ch == '#') {
            url.fragment = "";
            state = State::fragment;
        }
    };
    const auto take_host = [&url, &buffer](UrlHost host) {
        url.host_kind = host.kind;
        url.host = std::move(host.text);
        buffer.clear();
    };

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const char32_t c = at(pointer);
        switch (state) {
            case State::scheme_start:
                if (!ascii_alpha(c)) return fail(kNoBase);
                buffer.push_back(lower(c));
                state = State::scheme;
                break;

            case State::scheme:
                if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    url.scheme = to_utf8(buffer);
                    buffer.clear();
                    special = special_scheme(url.scheme);
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (at(pointer + 1) == '/') {
                        state = State::path_or_authority;
                        ++pointer;
                    } else {
                        url.opaque_path = "";
                        state = State::opaque_path;
                    }
                } else {
                    // Without a scheme only a relative URL is left, and there
                    // is no base to resolve it against.
                    return fail(kNoBase);
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(pointer + 1) == '/')
                    ++pointer;
                else
                    --pointer;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (const char32_t cp : buffer) {
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode(password_token_seen ? url.password : url.username, cp, EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (ends_authority(c)) {
                    if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(kEmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host) return fail(std::move(host.error()));
                    take_host(std::move(*host));
                    state = State::port;
                } else if (ends_authority(c)) {
                    --pointer;
                    if (special && buffer.empty()) return fail(kEmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host) return fail(std::move(host.error()));
                    take_host(std::move(*host));
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::port:
                if (ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (ends_authority(c)) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (const char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            if (port > 65535) return fail(kBadPort);
                        }
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer;
                } else {
                    return fail(kBadPort);
                }
                break;

            case State::file:
            case State::file_slash:
                if (state == State::file) {
                    url.host_kind = UrlHostKind::empty;
                    url.host.clear();
                }
                if (c == '/' || c == '\\') {
                    state = state == State::file ? State::file_slash : State::file_host;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::file_host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (windows_drive_letter(to_utf8(buffer))) {
                        // "file://c:/x" names a drive, not a host: the letter
                        // becomes the path's first segment.
                        segment = to_utf8(buffer);
                        buffer.clear();
                        state = State::path;
                    } else {
                        auto host = buffer.empty() ? UrlHost{UrlHostKind::empty, {}} : parse_host(buffer, false);
                        if (!host) return fail(std::move(host.error()));
                        if (host->text == "localhost") host = UrlHost{UrlHostKind::empty, {}};
                        take_host(std::move(*host));
                        state = State::path_start;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?' || c == '#') {
                    begin_query_or_fragment(c);
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --pointer;
                }
                break;

            case State::path: {
                const bool slash = c == '/' || (special && c == '\\');
                if (c == kEof || slash || c == '?' || c == '#') {
                    if (double_dot(segment)) {
                        shorten(url);
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(segment)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(segment)) segment[1] = ':';
                        url.path.push_back(segment);
                    }
                    segment.clear();
                    begin_query_or_fragment(c);
                } else {
                    encode(segment, c, EncodeSet::path);
                }
                break;
            }

            case State::opaque_path:
                if (c == '?' || c == '#') {
                    begin_query_or_fragment(c);
                } else if (c == ' ') {
                    // A space right before the query or fragment would be
                    // lost as trailing space when the URL is read again.
                    const char32_t next = at(pointer + 1);
                    *url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
                } else if (c != kEof) {
                    encode(*url.opaque_path, c, EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != kEof) {
                    encode(*url.query, c, special ? EncodeSet::special_query : EncodeSet::query);
                }
                break;

            case State::fragment:
                if (c != kEof) encode(*url.fragment, c, EncodeSet::fragment);
                break;
        }
        if (pointer >= n) break;
    }
    return url;
}

Result<UrlHost> parse_url_host(std::string_view text) {
    const std::u32string input = decode_utf8_lossy(text);
    if (input.empty()) return fail(kEmptyHost);
    return parse_host(input, false);
}

std::string url_query(std::string_view raw) {
    std::string out;
    for (const char32_t c : clean_input(raw, false)) {
        if (c == '#') break;
        encode(out, c, EncodeSet::special_query);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
    const auto decode = [](std::string_view part) {
        std::string spaced(part);
        for (char& c : spaced)
            if (c == '+') c = ' ';
        return to_well_formed_utf8(percent_decode(spaced));
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t amp = text.find('&', start);
        const std::size_t end = amp == std::string_view::npos ? text.size() : amp;
        const std::string_view bytes = text.substr(start, end - start);
        start = end + 1;
        if (bytes.empty()) continue;
        const std::size_t eq = bytes.find('=');
        pairs.emplace_back(decode(bytes.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : decode(bytes.substr(eq + 1)));
    }
    return pairs;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (ascii_alpha(byte) || ascii_digit(byte) || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            append_percent_byte(out, byte);
    }
    return out;
}

}  // namespace tw
