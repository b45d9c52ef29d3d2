#include "relay/control.hpp"

#include <limits>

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

std::optional<std::string> optional_text(const Json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An integer, with numbers beyond the signed range read as the largest one
// (every check of these fields refuses it alike).
std::optional<std::int64_t> optional_integer(const Json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return it->get<std::int64_t>();
}

std::string text(const Json& request, const char* key) { return std::string(str_field(request, key)); }

}  // namespace

Result<std::string> answer_control_line(std::string_view line, SfuService& sfu) {
    const auto request = parse_json(line, {.max_bytes = kMaxControlLine, .max_depth = 8});
    if (!request || !decodes(*request) || str_field(*request, "id").size() > 64) {
        return fail("Invalid SFU control command");
    }
    Json reply = {{"id", text(*request, "id")}, {"ok", true}};
    const auto failed = [&reply](const Error& error) {
        reply["ok"] = false;
        reply["error"] = error.message;
    };
    const auto op = str_field(*request, "op");
    if (op == "join") {
        JoinRequest join{text(*request, "peer"),
                         text(*request, "room"),
                         text(*request, "session"),
                         optional_integer(*request, "slot").value_or(0),
                         text(*request, "sdp"),
                         optional_text(*request, "audioMode"),
                         optional_integer(*request, "audioBitrate")};
        if (auto answer = sfu.join(join)) {
            reply["sdp"] = std::move(*answer);
        } else {
            failed(answer.error());
        }
    } else if (op == "candidate") {
        const CandidateRequest candidate{text(*request, "peer"), text(*request, "session"),
                                         text(*request, "candidate"), optional_text(*request, "sdpMid")};
        if (auto added = sfu.candidate(candidate); !added) failed(added.error());
    } else if (op == "leave") {
        sfu.leave(text(*request, "peer"), text(*request, "session"));
    } else {
        failed(Error{"Unknown SFU command"});
    }
    return json_compact(reply);
}

}  // namespace tw::relay
