#pragma once
// The SFU's side of the offer/answer exchange: the checks and cleaning of a
// client's offer, the transport parameters read from it, and the answer of
// 65 audio sections (the client's microphone in, one track per slot out).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace tw::relay::sdp {

inline constexpr std::size_t kMaxOffer = 200000;
inline constexpr std::size_t kMaxCandidate = 2048;
inline constexpr int kSlots = 64;
inline constexpr int kSections = kSlots + 1;
// The media stream every slot track belongs to.
inline constexpr std::string_view kStream = "tessellwind-sfu";
// The sources one client may send from. Each one it sends from costs an
// SRTP stream of its own, so a client that made up new ones without end
// would grow the SFU's state and the cost of every lookup in it.
inline constexpr std::size_t kMaxSources = 4;

struct Section {
    std::string media;
    std::string mid;
    // The Opus payload type the client offered in this section.
    std::optional<int> opus;
    // The sources the section declares ("a=ssrc:"), each once, in order;
    // the first kMaxSources of them.
    std::vector<std::uint32_t> ssrcs;
};

// An offer that passed the checks, rebuilt without the candidates the SFU
// may not use, with what answering needs.
struct Offer {
    std::string text;
    std::vector<Section> sections;
    std::string ice_ufrag;
    std::string ice_pwd;
    // The certificate fingerprint: hash name in lower case and its bytes.
    std::string fingerprint_hash;
    Bytes fingerprint;
    std::string setup;
    std::vector<std::string> bundle;
};

// The checks and the cleaning a "join" runs before anything else; the error
// is the reply's message.
Result<Offer> check_offer(std::string_view text, bool development);

// Whether the offer can be answered: ICE credentials, a fingerprint, media
// ids, Opus in every section, everything in one BUNDLE group and a DTLS role
// that leaves the SFU passive. Fails with "SFU could not accept the audio
// offer".
Result<void> check_answerable(const Offer& offer);

// A client's candidate line ("candidate:..." with or without "a="): an error
// ("Invalid SFU candidate") when malformed, false when it names a transport,
// port or address the SFU never uses, true otherwise.
Result<bool> check_candidate(std::string_view line, bool development);

// The Opus parameters of every section of an answer, from the room's call
// quality as the server copied it.
std::string opus_parameters(const std::optional<std::string>& audio_mode, const std::optional<std::int64_t>& bitrate);

struct AnswerParameters {
    std::uint64_t session_id = 0;
    std::uint64_t version = 0;
    std::string ice_ufrag;
    std::string ice_pwd;
    // sha-256, upper-case hexadecimal pairs joined by colons.
    std::string fingerprint;
    std::string opus_parameters;
    // The sending source of each slot's section.
    std::array<std::uint32_t, kSlots> ssrcs{};
    std::string candidate_address;
    std::uint16_t candidate_port = 0;
};

std::string build_answer(const Offer& offer, const AnswerParameters& parameters);

}  // namespace tw::relay::sdp
