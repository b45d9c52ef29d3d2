#include "base/url.hpp"

#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/process.hpp"

namespace tw {
namespace {

// A written-out URL, or "!" and the parser's failure.
std::string outcome(std::string_view input) {
    auto url = parse_url(input);
    return url ? url->serialize() : "!" + url.error().message;
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(Url, ParsesAndWritesOutAsTheStandardSays) {
    const std::string long_label(64, 'a');
    const Case cases[] = {
        // Spaces and controls at the ends are stripped, tabs and line breaks
        // removed anywhere.
        {"  https://youtu.be/Ab3_-Cd4Ef5  ", "https://youtu.be/Ab3_-Cd4Ef5"},
        {"\thttps://youtu.be/Ab3_-Cd4Ef5", "https://youtu.be/Ab3_-Cd4Ef5"},
        {"\x01https://you\ttu.be/Ab3\n_-Cd4\rEf5\x1F ", "https://youtu.be/Ab3_-Cd4Ef5"},
        {"https://x/a\x01" "b", "https://x/a%01b"},
        // What must be percent-encoded is, component by component.
        {"https://cdn.example.com/a b.mp4", "https://cdn.example.com/a%20b.mp4"},
        {"https://cdn.example.com/v.mp4?a b", "https://cdn.example.com/v.mp4?a%20b"},
        {"https://cdn.example.com/v.mp4?x=<>", "https://cdn.example.com/v.mp4?x=%3C%3E"},
        {"https://cdn.example.com/{x}\"'.mp4?'", "https://cdn.example.com/%7Bx%7D%22'.mp4?%27"},
        {"foo://h/p?'", "foo://h/p?'"},
        {"https://x/a^b?^#^", "https://x/a%5Eb?^#^"},
        {"https://x/#a b`<>\"", "https://x/#a%20b%60%3C%3E%22"},
        {"https://x/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://x/%C3%A9?%C3%A9#%C3%A9"},
        {"https://x/\xFF\xE2\x82", "https://x/%EF%BF%BD%EF%BF%BD"},
        {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
        {"https://example/%?%#%", "https://example/%?%#%"},
        {"https://user:pa ss@x/", "https://user:pa%20ss@x/"},
        {"https://a@b@c/", "https://a%40b@c/"},
        {"https://@cdn.example.com/v.mp4", "https://cdn.example.com/v.mp4"},
        {"https://:@cdn.example.com/v.mp4", "https://cdn.example.com/v.mp4"},
        // Slashes after a special scheme are forgiving; backslashes are slashes.
        {"https:\\\\cdn.example.com\\v.mp4", "https://cdn.example.com/v.mp4"},
        {"https:cdn.example.com/v.mp4", "https://cdn.example.com/v.mp4"},
        {"https://////example.com///", "https://example.com///"},
        {"HTTPS://EXAMPLE.COM:443/", "https://example.com/"},
        {"ws://x:80/", "ws://x/"},
        {"https://x:0443/", "https://x/"},
        {"https://x:8443/", "https://x:8443/"},
        // Dot segments.
        {"https://example.com/././foo", "https://example.com/foo"},
        {"https://EXAMPLE.com/../x", "https://example.com/x"},
        {"https://example.com/a/%2e%2E/b/.%2e", "https://example.com/"},
        {"https://example.com/a/..", "https://example.com/"},
        {"https://example.org//", "https://example.org//"},
        // Schemes that are not special keep an opaque host or path.
        {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
        {"data:a ?b", "data:a%20?b"},
        {"javascript:alert(1)//.mp4", "javascript:alert(1)//.mp4"},
        {"foo://EXAMPLE.COM/x", "foo://EXAMPLE.COM/x"},
        {"foo://fa\xC3\x9F.example", "foo://fa%C3%9F.example"},
        {"foo://", "foo://"},
        {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        {"web+demo:/path/..//not-a-host/", "web+demo:/.//not-a-host/"},
        {"foo://exa[mple.org", "!invalid domain character"},
        // File URLs.
        {"file:///C|/demo", "file:///C:/demo"},
        {"file://loc%61lhost/", "file:///"},
        {"file://c:/x/../..", "file:///c:/"},
        {"file:/x", "file:///x"},
        // Domains: lower case and ASCII by UTS #46, hyphens and lengths free.
        {"https://EXAMPLE.com", "https://example.com/"},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://fa\xC3\x9F.example/", "https://xn--fa-hia.example/"},
        {"https://\xE2\x98\x95.example", "https://xn--53h.example/"},
        {"https://\xEF\xBD\x85x.com\xE3\x80\x82", "https://ex.com./"},
        {"https://-x.\xC3\x9F/", "https://-x.xn--zca/"},
        {"https://x..\xC3\x9F/", "https://x..xn--zca/"},
        {"https://" + long_label + ".\xC3\x9F/", "https://" + long_label + ".xn--zca/"},
        {"https://XN--ZCA/", "https://xn--zca/"},
        {"https://xn--a/", "!invalid international domain name"},
        {"https://xn--a.xn--zca/", "!invalid international domain name"},
        {"https://xn--zn7c.com/", "!invalid international domain name"},
        {"https://a\xE2\x80\x8D" "b.com/", "!invalid international domain name"},
        {"https://\xC2\xAD/", "!invalid international domain name"},
        {"https://exa%23mple.org", "!invalid domain character"},
        {"https://ex ample.org/", "!invalid domain character"},
        {"https://a<b/", "!invalid domain character"},
        // IPv4 in all its forms, written out in dotted decimal.
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://2130706433/", "https://127.0.0.1/"},
        {"https://0177.0.0.1/", "https://127.0.0.1/"},
        {"https://127.0.0x0.1", "https://127.0.0.1/"},
        {"https://1.2.3.4./", "https://1.2.3.4/"},
        {"https://0/", "https://0.0.0.0/"},
        {"https://0xffffffff/", "https://255.255.255.255/"},
        {"https://0x100000000/", "!invalid IPv4 address"},
        {"https://256.0.0.1/", "!invalid IPv4 address"},
        {"https://1.2.3.256/", "!invalid IPv4 address"},
        {"https://1.2.3.4.5/", "!invalid IPv4 address"},
        {"https://09/", "!invalid IPv4 address"},
        {"https://test.42", "!invalid IPv4 address"},
        {"https://99999999999999999999999/", "!invalid IPv4 address"},
        {"foo://0x7f.1/", "foo://0x7f.1/"},
        // IPv6.
        {"https://[0:0::1]/", "https://[::1]/"},
        {"https://[FFFF::127.0.0.1]", "https://[ffff::7f00:1]/"},
        {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]/"},
        {"https://[0:f:0:0:f:f:0:0]", "https://[0:f::f:f:0:0]/"},
        {"https://[::1", "!invalid IPv6 address"},
        {"https://[:1]", "!invalid IPv6 address"},
        {"https://[1:2:3:4:5:6:7:8:9]", "!invalid IPv6 address"},
        {"https://[1::1::1]", "!invalid IPv6 address"},
        {"https://[1:2:3]", "!invalid IPv6 address"},
        {"https://[ffff::127.00.0.1]", "!invalid IPv6 address"},
        {"http://[www.example.com]/", "!invalid IPv6 address"},
        // Hosts and ports that are missing or malformed.
        {"https://:443/v.mp4", "!empty host"},
        {"https://user@/", "!empty host"},
        {"https://?x", "!empty host"},
        {"https://cdn.example.com:99999/", "!invalid port number"},
        {"https://cdn.example.com:8a/", "!invalid port number"},
        {"https://example.com:demo", "!invalid port number"},
        // Nothing to resolve a relative URL against.
        {"", "!relative URL without a base"},
        {"  ", "!relative URL without a base"},
        {"example", "!relative URL without a base"},
        {"/watch?v=x", "!relative URL without a base"},
        {"//cdn.example.com/v.mp4", "!relative URL without a base"},
        {"1http://x/", "!relative URL without a base"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

// A label of ASCII digits before the first right-to-left label passes the
// Bidi rule as it is applied today; every other label of a domain with a
// right-to-left label is still held to it. Each outcome follows from the
// rule (RFC 5893's six conditions and the place of the digit label); the
// A-labels are those Node's URL writes.
TEST(Url, DigitLabelsBeforeARightToLeftLabel) {
    const std::string refused = "!invalid international domain name";
    const Case cases[] = {
        // Accepted: digit labels in front of the first right-to-left label.
        {"https://1.\u05D0/", "https://1.xn--4db/"},
        {"https://1.\u064A/", "https://1.xn--mhb/"},
        {"https://1.2.\u05D0/", "https://1.2.xn--4db/"},
        {"https://1.a.\u05D0/", "https://1.a.xn--4db/"},
        {"https://x.1.\u05D0/", "https://x.1.xn--4db/"},
        {"https://1..\u05D0/", "https://1..xn--4db/"},
        {"https://12.\u05D0\u05D1.com/", "https://12.xn--4dbc.com/"},
        {"https://1.\u05D01/", "https://1.xn--1-zhc/"},
        {"https://1.\u05D0\u0300/", "https://1.xn--ksa35l/"},
        {"https://1.xn--4db/", "https://1.xn--4db/"},
        // Mapped to ASCII digits and dots first.
        {"https://\uFF11.\u05D0/", "https://1.xn--4db/"},
        {"https://1\u3002\u05D0/", "https://1.xn--4db/"},
        // Refused: a digit label after a right-to-left label.
        {"https://\u05D0.1.com/", refused},
        {"https://1.\u05D0.1.com/", refused},
        {"https://\u05D0.\u05D1.1.com/", refused},
        // Refused: labels that are not all digits, or that break the rule
        // themselves.
        {"https://0a.\u05D0/", refused},
        {"https://1a.\u05D0/", refused},
        {"https://-1.\u05D0/", refused},
        {"https://1-.\u05D0/", refused},
        {"https://a-.\u05D0/", refused},
        {"https://1.\u05D0a/", refused},
        {"https://1.\u0661.com/", refused},
        {"https://1.\u05D01\u0661/", refused},
        {"https://1\u05D0.com/", refused},
        // Refused for another reason as well.
        {"https://1.\u05D0\u200D/", refused},
        {"https://1.\u05D0.xn--a/", refused},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(Url, ExposesItsComponents) {
    auto url = parse_url("HTTPS://us%65r:p@ss@B\xC3\xBC" "cher.Example:8443/a/./b/../c%2F?q=1&r#frag");
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_TRUE(url->special());
    EXPECT_EQ(url->username, "us%65r");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host_kind, UrlHostKind::domain);
    EXPECT_EQ(url->host, "xn--bcher-kva.example");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c%2F"}));
    EXPECT_EQ(url->pathname(), "/a/c%2F");
    EXPECT_EQ(url->query, "q=1&r");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(url->serialize(true), "https://us%65r:p%40ss@xn--bcher-kva.example:8443/a/c%2F?q=1&r");

    auto bare = parse_url("mailto:someone@example.org?subject=hi");
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->special());
    EXPECT_EQ(bare->host_kind, UrlHostKind::none);
    EXPECT_EQ(bare->opaque_path, "someone@example.org");
    EXPECT_FALSE(bare->fragment.has_value());

    auto empty = parse_url("https://x/?#");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->query, "");
    EXPECT_EQ(empty->fragment, "");
    EXPECT_EQ(empty->serialize(), "https://x/?#");

    const std::pair<std::string, UrlHostKind> hosts[] = {
        {"example.com", UrlHostKind::domain}, {"0x7f.1", UrlHostKind::ipv4}, {"[::1]", UrlHostKind::ipv6}};
    for (const auto& [text, kind] : hosts) {
        auto host = parse_url_host(text);
        ASSERT_TRUE(host.has_value()) << text;
        EXPECT_EQ(host->kind, kind) << text;
    }
    EXPECT_EQ(parse_url_host("127.0.0.1")->text, "127.0.0.1");
    EXPECT_EQ(parse_url_host("").error().message, "empty host");
    EXPECT_EQ(parse_url_host("1.2.3.999").error().message, "invalid IPv4 address");
}

TEST(Url, QueriesAndFormEncoding) {
    // A query as a URL parser leaves it: a "#" ends it, tabs and line breaks
    // go, what must be encoded is.
    EXPECT_EQ(url_query("crop=0.5%2C0.5,1"), "crop=0.5%2C0.5,1");
    EXPECT_EQ(url_query("a b'\"<>\t\n=1#x y"), "a%20b%27%22%3C%3E=1");
    EXPECT_EQ(url_query("q=\xC3\xA9 \x01x \x01 "), "q=%C3%A9%20%01x");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form_urlencoded("a=1&&b=2+3&c&=d&e=%zz%41&a=x=y"),
              (Pairs{{"a", "1"}, {"b", "2 3"}, {"c", ""}, {"", "d"}, {"e", "%zzA"}, {"a", "x=y"}}));
    EXPECT_EQ(parse_form_urlencoded("%2B=%2b+&%E2%82=%FF"), (Pairs{{"+", "+ "}, {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
    EXPECT_EQ(form_urlencode("a b+c~\xC3\xA9*-._"), "a+b%2Bc%7E%C3%A9*-._");
}

// ---- Differential test against Node's URL ------------------------------------

// Pieces of URLs that reach every part of the parser. Unicode is kept to
// characters whose IDNA status has been settled for years, so the data of
// Node's and the system's Unicode versions agree on them.
const std::vector<std::string> kSchemes = {
    "http", "https", "HTTPS", "ws", "wss", "ftp", "file", "foo", "web+demo", "data", "javascript", "mailto", "a.b-c+d",
    "1x", "", "ht tp", "h\xC3\xA9"};
const std::vector<std::string> kSeparators = {"://", ":", ":/", ":\\\\", ":\\/", ":///", ":////", "://\\", ":/\\"};
const std::vector<std::string> kUserinfo = {"",       "",          "",         "user@",    "user:pass@",
                                            ":pass@", "@",         "u@v@",     "a:b:c@",   "us er:p%41ss@",
                                            "\xC3\xBC:\xC3\x9F@", "%zz@", "u[]|^@",  "a\tb@"};
const std::vector<std::string> kHosts = {
    "example.com", "EXAMPLE.com", "ex%41mple.com", "xn--bcher-kva.example", "b\xC3\xBC" "cher.example",
    "fa\xC3\x9F.de", "\xE2\x98\x95.example", "\xE4\xBE\x8B\xE3\x81\x88.jp", "\xEF\xBD\x85xample.com",
    "a\xE3\x80\x82" "b", "a\xEF\xBC\x8E" "b", "exa mple.com", "exa#mple", "a..b", "-x.y", "x--.y", "ab--cd.com",
    "x..", ".", "", "localhost", "LOCALHOST", "%", "exa%2Emple", "%zz", "\xC2\xAD", "xn--a", "xn--zca", "XN--ZCA",
    "a\xE2\x80\x8D" "b.com", "\xD7\x90\xD7\x91.com", "1\xD7\x90.com", "\xD8\xA8\xD9\x8A.example", "a_b.com",
    "a*b", "\xF0\x9F\x98\x80.la", "\xC3\x87" "A.com", "\xCE\xA3\xCE\xA3.gr", "xn--nxasmq6b.com",
    "127.0.0.1", "0x7f.1", "2130706433", "0177.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.256",
    "0x100000000", "09", "1.2.3.4.", "1..2", "4294967295", "4294967296", "0x", "1.0x", "0xG", "example.255",
    "test.42", "1.2.3.4..", "[::1]", "[0:0::1]", "[1:2:3:4:5:6:7:8]", "[::ffff:127.0.0.1]", "[1::2::3]", "[::1",
    "[:1]", "[1:2:3:4:5:6:7:8:9]", "[ffff::127.0.0.4000]", "[FFFF::1]", "[::]", "[0:0:0:0:0:0:13.1.68.3]",
    "[1:2::3:4:0:0:0]", "[1:2:3]", "[::1.2.3]", "[::01.2.3.4]", "[v1.x]", "[::1]x"};
const std::vector<std::string> kPorts = {"", "", "", ":", ":80", ":443", ":0", ":65535", ":65536", ":99999",
                                         ":8a", ":00080", ":21", ": 1", ":-1"};
const std::vector<std::string> kPaths = {
    "",       "/",          "/a/b",       "/a/./b",    "/a/../b", "/../..",   "/%2e/",      "/%2E%2e/x",
    "/.%2E",  "\\a\\b",     "/a b",       "/a^b",      "/{x}`",   "/\xC3\xA9", "/a?b",       "//x",
    "/C:/x",  "/c|/x",      "/a%zz",      "/\xF0\x9F\x98\x80", "/a/..", "/./", "a/b", "/a/%2e", "/\"<>"};
const std::vector<std::string> kQueries = {"", "", "?", "?a=b", "?a b", "?'x'", "?<>\"", "?\xC3\xA9", "?a#b",
                                           "?%zz", "?^`{}"};
const std::vector<std::string> kFragments = {"", "", "#", "#f", "#a b", "#`<>", "#\xC3\xA9", "#%zz", "##"};
const std::vector<std::string> kEnds = {"", "", "", " ", "\t", "\x01", "\n", "\x1F ", " \x7F"};
// Single characters a mutation puts anywhere.
const std::vector<std::string> kNoise = {
    "\t", "\n", "\r", " ", "\x01", "\x1F", "\x7F", "\\", "/", ":", "@", "[", "]", "%", "%2", "%41", "#", "?",
    ".", "..", "^", "|", "'", "\"", "<", "`", "{", "\xC3\xA9", "\xC3\x9F", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
    "\xC2\xA0", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xD7\x90", "\xE2\x80\x8C", "\xEF\xBF\xBD", "0x", "9", "-"};

// A deterministic stream of URL texts: most are composed from the pieces
// above, and some of those are mutated further, character by character.
std::vector<std::string> generated_inputs(std::size_t count) {
    std::mt19937 random(20240819);
    const auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const auto chance = [&random](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    std::vector<std::string> inputs;
    while (inputs.size() < count) {
        std::string text = pick(kEnds) + pick(kSchemes) + pick(kSeparators) + pick(kUserinfo) + pick(kHosts) +
                           pick(kPorts) + pick(kPaths) + pick(kQueries) + pick(kFragments) + pick(kEnds);
        if (chance(35)) {
            const int edits = std::uniform_int_distribution<int>(1, 4)(random);
            for (int i = 0; i < edits && !text.empty(); ++i) {
                // Cut only at character boundaries, so the text stays UTF-8.
                std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
                while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
                if (chance(60)) {
                    text.insert(at, pick(kNoise));
                } else if (at < text.size()) {
                    std::size_t end = at + 1;
                    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
                    text.erase(at, end - at);
                }
            }
        }
        inputs.push_back(std::move(text));
    }
    return inputs;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The errors ICU's UTS #46 finds in a domain, less those the Standard turns
// off for URLs.
std::uint32_t idna_errors(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status),
        uidna_close);
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                           static_cast<std::int32_t>(out.size()), &info, &status);
    return info.errors & ~std::uint32_t{UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4};
}

bool has_ascii_only_punycode_label(const std::string& hostname) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = hostname.find('.', start);
        const std::string label = hostname.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Punycode whose extended part is empty decodes to its ASCII part.
        if (label.size() > 4 && label.starts_with("xn--") && label.ends_with("-")) return true;
        if (dot == std::string::npos) return false;
        start = dot + 1;
    }
}

// Where Node 20's parser (ada 2.9) and the Standard part, each found by
// running both and named here rather than kept out of the inputs. Empty
// when the two agree.
std::string known_difference(const Json& node, const Result<Url>& ours) {
    const bool node_ok = node["ok"].get<bool>();
    if (node_ok && !ours && ours.error().message == "invalid international domain name") {
        const auto hostname = node["hostname"].get<std::string>();
        const std::uint32_t errors = idna_errors(hostname);
        // UTS #46 checks right-to-left labels by all six rules of RFC 5893
        // (a label starts with a letter, left-to-right and right-to-left
        // letters do not mix, ...); ada skips some of them.
        if (errors == UIDNA_ERROR_BIDI) return "bidi rules";
        // Since Unicode 15.1 UTS #46 refuses a punycode label that decodes to
        // ASCII alone ("xn--ab--"); ICU always has.
        if (errors == UIDNA_ERROR_INVALID_ACE_LABEL && has_ascii_only_punycode_label(hostname))
            return "ASCII-only punycode";
    }
    if (node_ok && ours && !ours->special() && ours->path == std::vector<std::string>{""}) {
        // A ".." that empties the path of a URL with a scheme that is not
        // special leaves one empty segment ("foo://h/.." is "foo://h/");
        // ada leaves no path at all.
        Url without_path = *ours;
        without_path.path.clear();
        if (without_path.serialize() == node["newer"].get<std::string>()) return "emptied path";
    }
    return {};
}

TEST(Url, AgreesWithNodesUrlOnGeneratedInputs) {
    std::vector<std::string> inputs = generated_inputs(4000);
    // And the table's own cases, which Node must read alike.
    for (const std::string extra : {"https://x/a^b?^#^", "data:a ?b", "data:a \t#b", "https://xn--ab--.com/",
                                    "https://1\xD7\x90.com/", "foo://h/a/..", "web+demo:/..",
                                    "https://1.\xD7\x90/", "https://x.1.\xD7\x90/", "https://\xD7\x90.1.com/"})
        inputs.push_back(extra);
    std::string stdin_text;
    for (const std::string& input : inputs) stdin_text += json_compact(Json(input)) + "\n";
    const auto node = twtest::run_process({"/usr/bin/node", std::string(TW_SOURCE_DIR) + "/tests/base/whatwg_url_oracle.mjs"},
                                          {}, {}, std::chrono::seconds(120), stdin_text);
    ASSERT_EQ(node.status, 0) << node.err;
    const auto lines = split_lines(node.out);
    ASSERT_EQ(lines.size(), inputs.size() + 1) << node.err;
    const Json versions = Json::parse(lines[0]);

    std::size_t accepted = 0;
    std::size_t newer_text = 0;
    std::map<std::string, std::size_t> differences;
    std::vector<std::string> disagreements;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Json verdict = Json::parse(lines[i + 1]);
        const auto ours = parse_url(inputs[i]);
        const bool node_ok = verdict["ok"].get<bool>();
        if (const std::string known = known_difference(verdict, ours); !known.empty()) {
            ++differences[known];
            continue;
        }
        std::string problem;
        if (node_ok != ours.has_value()) {
            problem = node_ok ? "Node accepts " + verdict["href"].get<std::string>() + ", we refuse: " +
                                    ours.error().message
                              : "Node refuses, we accept " + ours->serialize();
        } else if (node_ok) {
            ++accepted;
            const std::string newer = verdict["newer"].get<std::string>();
            if (newer != verdict["href"].get<std::string>()) ++newer_text;
            if (ours->serialize() != newer) problem = "Node writes " + newer + ", we write " + ours->serialize();
        }
        if (!problem.empty()) disagreements.push_back(json_compact(Json(inputs[i])) + ": " + problem);
    }
    std::string report;
    for (std::size_t i = 0; i < disagreements.size() && i < 30; ++i) report += disagreements[i] + "\n";
    EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " of " << inputs.size()
                                       << " inputs differ from Node " << versions.dump() << ":\n"
                                       << report;
    // The inputs reach far into the parser: many URLs of each outcome.
    EXPECT_GT(accepted, inputs.size() / 4);
    EXPECT_GT(inputs.size() - accepted, inputs.size() / 4);
    RecordProperty("node", versions.dump());
    RecordProperty("written_by_the_newer_text", static_cast<int>(newer_text));
    for (const auto& [what, count] : differences) RecordProperty(what, static_cast<int>(count));
}

}  // namespace
}  // namespace tw
