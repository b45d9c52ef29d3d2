#pragma once
// Offers shaped like a browser's for the SFU: one sending audio section and
// 64 receiving ones, bundled, with a candidate of the client's.

#include <string>

namespace twtest {

struct OfferShape {
    int sections = 65;
    std::string first_direction = "sendonly";
    std::string other_direction = "recvonly";
    // The media of the last section.
    std::string last_media = "audio";
    int opus = 111;
    std::string setup = "actpass";
    std::string ice_ufrag = "Qw3r";
    std::string ice_pwd = "abcdefghijklmnopqrstuvwx";
    // Extra lines for the first section.
    std::string first_extra;
    std::string fingerprint =
        "sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3F:0D:D6:EC:B0:A8:69:06:0E:8E:2A:C8";
};

inline std::string make_offer(const OfferShape& shape = {}) {
    std::string out = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
    for (int i = 0; i < shape.sections; ++i) out.append(" ").append(std::to_string(i));
    out.append("\r\na=msid-semantic: WMS\r\n");
    const std::string pt = std::to_string(shape.opus);
    for (int i = 0; i < shape.sections; ++i) {
        const bool last = i == shape.sections - 1;
        out.append("m=").append(last ? shape.last_media : "audio").append(" 9 UDP/TLS/RTP/SAVPF ").append(pt);
        out.append(" 0\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n");
        out.append("a=ice-ufrag:").append(shape.ice_ufrag).append("\r\na=ice-pwd:").append(shape.ice_pwd);
        out.append("\r\na=ice-options:trickle\r\n");
        out.append("a=fingerprint:").append(shape.fingerprint).append("\r\na=setup:").append(shape.setup);
        out.append("\r\na=mid:").append(std::to_string(i)).append("\r\na=");
        out.append(i == 0 ? shape.first_direction : shape.other_direction);
        out.append("\r\na=rtcp-mux\r\na=rtpmap:").append(pt).append(" opus/48000/2\r\na=fmtp:").append(pt);
        out.append(" minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n");
        if (i == 0) out.append(shape.first_extra);
    }
    return out;
}

// The offer of the default shape changed by `edit`.
template <class Edit>
std::string make_offer_with(Edit edit) {
    OfferShape shape;
    edit(shape);
    return make_offer(shape);
}

}  // namespace twtest
