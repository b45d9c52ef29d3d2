/*
 * Turns the text of a client's SDP offer into a checked Offer and writes the SFU's answer to it.
 * check_offer cuts the text into lines, tests shape, directions and candidates, and copies out
 * what answering needs. check_answerable then tests that nothing is missing, and build_answer
 * relies on that. Candidates sent on their own go through check_candidate, which shares its rules
 * with the candidates inside an offer. No state is kept between calls.
 */
#include "relay/sdp.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "relay/config.hpp"

namespace tw::relay::sdp {
namespace {

// Empty parts are kept, and the result has at least one element: "a::b" split at ':' gives three
// parts and an empty text gives one, so taking element 0 needs no check. The parts point into
// text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Fields separated by runs of spaces or tabs.
std::vector<std::string_view> fields(std::string_view text) {
    // Unlike split, this leaves out empty fields and may return none, so callers test the size
    // before indexing.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const auto start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The whole text must be the number: "111" passes, while "111a", "+111" and a value too large for
// T give nothing. A signed T accepts a minus.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<stun::Address> ip_address(std::string_view text, std::uint16_t port) {
    // inet_pton wants a terminated string, which a view does not promise.
    const std::string copy(text);
    stun::Address a;
    a.port = port;
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) {
        std::copy(v4.begin(), v4.end(), a.ip.begin());
        return a;
    }
    if (::inet_pton(AF_INET6, copy.c_str(), a.ip.data()) == 1) {
        a.ipv6 = true;
        return a;
    }
    return std::nullopt;
}

// Fails for a malformed candidate; otherwise whether the SFU may use it.
Result<bool> candidate_usable(std::string_view line, bool development) {
    // The prefix is optional, so offer lines and bare candidates both work. After it the fields
    // read "candidate:1 1 udp 2130706431 address port typ host": field 2 is the transport, 4 the
    // address and 5 the port.
    if (line.starts_with("a=")) line.remove_prefix(2);
    const auto f = fields(line);
    if (f.size() < 8) return fail("Invalid SFU candidate");
    if (!equals_ignoring_case(f[2], "udp")) return false;
    const auto port = number<unsigned>(f[5]);
    // The range is tested on the wider type: cast to 16 bits first, 70000 would become 4464 and
    // pass.
    if (!port || *port < 1024 || *port > 65535) return false;
    const auto address = ip_address(f[4], static_cast<std::uint16_t>(*port));
    // A host name, such as the mDNS names browsers send, is not an address; the candidate is
    // unusable but not malformed.
    if (!address) return false;
    return is_public(*address) || (development && is_loopback(*address));
}

// A line "x=..." whose type is a lower-case letter.
bool well_formed(std::string_view line) {
    return line.size() >= 2 && line[1] == '=' && line[0] >= 'a' && line[0] <= 'z';
}

// "a=name:value" or "a=name": the value when the name matches.
std::optional<std::string_view> attribute(std::string_view line, std::string_view name) {
    if (!line.starts_with("a=")) return std::nullopt;
    line.remove_prefix(2);
    if (!line.starts_with(name)) return std::nullopt;
    line.remove_prefix(name.size());
    // A bare name gives an empty value, not nullopt, so "a=sendonly" counts as present. A longer
    // name such as "ssrc-group" does not match "ssrc", since a colon has to follow.
    if (line.empty()) return line;
    if (line[0] != ':') return std::nullopt;
    return line.substr(1);
}

// "AB:0F" gives the bytes 0xAB and 0x0F. One bad pair voids the whole value, and so does an empty
// text, which split returns as one empty pair.
std::optional<Bytes> fingerprint_bytes(std::string_view hex) {
    Bytes out;
    for (const auto pair : split(hex, ':')) {
        const auto byte = [&]() -> std::optional<std::uint8_t> {
            if (pair.size() != 2) return std::nullopt;
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(pair.data(), pair.data() + 2, value, 16);
            if (ec != std::errc() || end != pair.data() + 2) return std::nullopt;
            return static_cast<std::uint8_t>(value);
        }();
        if (!byte) return std::nullopt;
        out.push_back(*byte);
    }
    return out;
}

}  // namespace

// Works in passes over lines, which are views into text; the Offer gets its own strings and so
// outlives text. An offer may pass here and still lack what an answer needs, which
// check_answerable tests.
Result<Offer> check_offer(std::string_view text, bool development) {
    if (text.size() > kMaxOffer) return fail("SFU offer too large");

    std::vector<std::string_view> lines;
    for (auto line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!well_formed(line)) return fail("Invalid SFU offer");
        lines.push_back(line);
    }
    if (lines.empty() || !lines.front().starts_with("v=")) return fail("Invalid SFU offer");

    // Sections by their first line's index; index 0 is the session part.
    std::vector<std::size_t> starts;
    Offer offer;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("m=")) continue;
        const auto f = fields(lines[i].substr(2));
        // The port field may be "9" or "9/2"; only the part before the slash has to be a number.
        if (f.size() < 4 || !number<unsigned>(split(f[1], '/')[0])) return fail("Invalid SFU offer");
        starts.push_back(i);
        offer.sections.push_back(Section{std::string(f[0]), {}, std::nullopt, {}});
    }
    if (offer.sections.size() != kSections) return fail("Invalid SFU audio slots");
    for (const auto& section : offer.sections) {
        if (section.media != "audio") return fail("This room supports voice only");
    }

    std::vector<bool> keep(lines.size(), true);
    // Round 0 is the session part and round s the s-th section, each ending where the next starts.
    // The client sends in the first section and receives in the others. sendrecv and inactive are
    // refused even at session level, where no direction is required.
    for (std::size_t s = 0; s <= starts.size(); ++s) {
        const std::size_t begin = s == 0 ? 0 : starts[s - 1];
        const std::size_t end = s == starts.size() ? lines.size() : starts[s];
        const std::string_view expected = s == 1 ? "sendonly" : "recvonly";
        bool has_expected = false;
        for (std::size_t i = begin; i < end; ++i) {
            const auto line = lines[i];
            if (attribute(line, "sendrecv") || attribute(line, "inactive")) return fail("Invalid SFU direction");
            if (attribute(line, expected) && attribute(line, expected)->empty()) has_expected = true;
        }
        if (s > 0 && !has_expected) return fail("Invalid SFU direction");
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("a=candidate:")) continue;
        auto usable = candidate_usable(lines[i], development);
        // A malformed candidate fails the offer; an unusable one only loses its line.
        if (!usable) return std::unexpected(usable.error());
        keep[i] = *usable;
    }

    // What answering reads: section-level values win over session-level ones,
    // and with BUNDLE the first section's transport is the one in use.
    std::size_t section = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (line.starts_with("m=")) {
            // Counts the m= lines passed so far, so 0 is the session part and section - 1 indexes
            // offer.sections.
            ++section;
            continue;
        }
        if (!keep[i]) continue;
        const bool first = section <= 1;
        // Later lines overwrite earlier ones, which is how a value in the first section replaces
        // the session's.
        if (const auto v = attribute(line, "ice-ufrag"); v && first) offer.ice_ufrag = std::string(*v);
        if (const auto v = attribute(line, "ice-pwd"); v && first) offer.ice_pwd = std::string(*v);
        if (const auto v = attribute(line, "setup"); v && first) offer.setup = std::string(*v);
        if (const auto v = attribute(line, "fingerprint"); v && first) {
            const auto f = fields(*v);
            if (f.size() == 2) {
                std::string hash(f[0]);
                std::ranges::transform(hash, hash.begin(), [](unsigned char c) { return std::tolower(c); });
                if (auto bytes = fingerprint_bytes(f[1])) {
                    // Hash name and bytes are set together, and only once the hex has decoded, so
                    // they belong to the same line.
                    offer.fingerprint_hash = std::move(hash);
                    offer.fingerprint = std::move(*bytes);
                }
            }
        }
        if (const auto v = attribute(line, "group"); v && section == 0) {
            const auto f = fields(*v);
            if (!f.empty() && f[0] == "BUNDLE") {
                offer.bundle.clear();
                for (std::size_t k = 1; k < f.size(); ++k) offer.bundle.emplace_back(f[k]);
            }
        }
        if (section == 0) continue;
        Section& current = offer.sections[section - 1];
        if (const auto v = attribute(line, "mid")) current.mid = std::string(*v);
        if (const auto v = attribute(line, "ssrc")) {
            const auto f = fields(*v);
            const auto ssrc = f.empty() ? std::nullopt : number<std::uint32_t>(f[0]);
            // One source often has several ssrc lines, such as cname and msid, so repeats are
            // skipped. Sources beyond kMaxSources are ignored without failing the offer.
            if (ssrc && current.ssrcs.size() < kMaxSources && std::ranges::find(current.ssrcs, *ssrc) == current.ssrcs.end()) {
                current.ssrcs.push_back(*ssrc);
            }
        }
        // The first valid Opus mapping wins: "111 opus/48000/2" sets 111. RTP payload types have
        // seven bits, hence the limit of 127.
        if (const auto v = attribute(line, "rtpmap"); v && !current.opus) {
            const auto f = fields(*v);
            if (f.size() == 2 && (equals_ignoring_case(f[1], "opus/48000/2") || equals_ignoring_case(f[1], "opus/48000"))) {
                const auto pt = number<int>(f[0]);
                if (pt && *pt >= 0 && *pt <= 127) current.opus = *pt;
            }
        }
    }

    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!keep[i]) continue;
        // Line ends become uniform here; blank lines and unusable candidates are gone.
        offer.text.append(lines[i]);
        offer.text.append("\r\n");
    }
    return offer;
}

// Has to pass before build_answer, which dereferences every section's opus.
Result<void> check_answerable(const Offer& offer) {
    const auto refuse = [] { return fail("SFU could not accept the audio offer"); };
    if (offer.ice_ufrag.empty() || offer.ice_pwd.empty() || offer.fingerprint.empty()) return refuse();
    // The SFU only ever answers as the DTLS server.
    if (offer.setup != "actpass" && offer.setup != "active") return refuse();
    std::vector<std::string> mids;
    for (const auto& section : offer.sections) {
        if (section.mid.empty() || !section.opus) return refuse();
        // Each mid must be unique and bundled, since the answer puts all sections on one
        // transport.
        if (std::ranges::find(mids, section.mid) != mids.end()) return refuse();
        if (std::ranges::find(offer.bundle, section.mid) == offer.bundle.end()) return refuse();
        mids.push_back(section.mid);
    }
    return {};
}

Result<bool> check_candidate(std::string_view line, bool development) {
    if (line.size() > kMaxCandidate) return fail("Invalid SFU candidate");
    return candidate_usable(line, development);
}

std::string opus_parameters(const std::optional<std::string>& audio_mode, const std::optional<std::int64_t>& bitrate) {
    // A bitrate outside 16 to 510 kbit/s falls back to 64 and is not clamped: 96 gives 96000, 600
    // gives 64000.
    const std::int64_t kbps = bitrate && *bitrate >= 16 && *bitrate <= 510 ? *bitrate : 64;
    const bool music = audio_mode && *audio_mode == "music";
    // Music turns stereo on and discontinuous transmission off; any other mode, or none, gets
    // stereo=0 and usedtx=1.
    return "minptime=10;useinbandfec=1;stereo=" + std::to_string(music ? 1 : 0) +
           ";sprop-stereo=" + std::to_string(music ? 1 : 0) + ";usedtx=" + std::to_string(music ? 0 : 1) +
           ";maxaveragebitrate=" + std::to_string(kbps * 1000);
}

// Sections come out in the offer's order, as SDP matches them by position. p.ssrcs needs one entry
// for each section after the first.
std::string build_answer(const Offer& offer, const AnswerParameters& p) {
    std::string out;
    const auto line = [&out](std::string_view text) {
        out.append(text);
        out.append("\r\n");
    };
    line("v=0");
    line("o=- " + std::to_string(p.session_id) + " " + std::to_string(p.version) + " IN IP4 0.0.0.0");
    line("s=-");
    line("t=0 0");
    std::string group = "a=group:BUNDLE";
    for (const auto& section : offer.sections) group += " " + section.mid;
    line(group);
    line("a=msid-semantic: WMS " + std::string(kStream));
    // The SFU only answers checks; the client does the checking.
    line("a=ice-lite");
    // One candidate serves all sections, as they are bundled and RTCP shares the RTP port.
    const std::string candidate = "a=candidate:1 1 udp 2130706431 " + p.candidate_address + " " +
                                  std::to_string(p.candidate_port) + " typ host";
    for (std::size_t s = 0; s < offer.sections.size(); ++s) {
        const auto& section = offer.sections[s];
        const std::string pt = std::to_string(*section.opus);
        line("m=audio 9 UDP/TLS/RTP/SAVPF " + pt);
        line("c=IN IP4 0.0.0.0");
        line("a=ice-ufrag:" + p.ice_ufrag);
        line("a=ice-pwd:" + p.ice_pwd);
        line("a=fingerprint:sha-256 " + p.fingerprint);
        line("a=setup:passive");
        line("a=mid:" + section.mid);
        line("a=rtcp-mux");
        line("a=rtpmap:" + pt + " opus/48000/2");
        line("a=fmtp:" + pt + " " + p.opus_parameters);
        // Directions mirror the offer: the client's sendonly section is received, the others send.
        // Section 1 becomes slot-0 with ssrcs[0].
        if (s == 0) {
            line("a=recvonly");
        } else {
            const std::string track = "slot-" + std::to_string(s - 1);
            const std::string ssrc = std::to_string(p.ssrcs[s - 1]);
            line("a=sendonly");
            line("a=msid:" + std::string(kStream) + " " + track);
            line("a=ssrc:" + ssrc + " cname:" + std::string(kStream));
            line("a=ssrc:" + ssrc + " msid:" + std::string(kStream) + " " + track);
        }
        line(candidate);
        line("a=end-of-candidates");
    }
    return out;
}

}  // namespace tw::relay::sdp
