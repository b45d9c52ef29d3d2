#include "relay/control.hpp"

#include "base/json.hpp"

namespace tw::relay {
namespace {

bool optional_kind(const Json& request, const char* key, bool (Json::*is_kind)() const noexcept) {
    const auto it = request.find(key);
    return it == request.end() || it->is_null() || ((*it).*is_kind)();
}

// The request decodes when every key it carries has its kind; unknown keys
// are ignored.
bool decodes(const Json& request) {
    if (!request.is_object()) return false;
    for (const char* key : {"id", "op", "peer", "session", "room", "sdp", "audioMode", "candidate", "sdpMid"}) {
        if (!optional_kind(request, key, &Json::is_string)) return false;
    }
    for (const char* key : {"slot", "audioBitrate"}) {
        if (!optional_kind(request, key, &Json::is_number_integer)) return false;
    }
    return true;
}

}  // namespace

Result<std::string> answer_control_line(std::string_view line) {
    const auto request = parse_json(line, {.max_bytes = kMaxControlLine, .max_depth = 8});
    if (!request || !decodes(*request) || str_field(*request, "id").size() > 64) {
        return fail("Invalid SFU control command");
    }
    Json reply = {{"id", std::string(str_field(*request, "id"))}, {"ok", true}};
    // The media half is not running in this relay: it leaves nothing behind
    // when a peer goes, and it takes no one in.
    if (str_field(*request, "op") != "leave") {
        reply["ok"] = false;
        reply["error"] = "Unknown SFU command";
    }
    return json_compact(reply);
}

}  // namespace tw::relay
