#pragma once
// Community documents written as JSON text for tests.

#include <string>
#include <string_view>

#include "community/domain.hpp"

namespace tw::fixture {

// @everyone is written EVERYONE in the fixtures and filled in here.
inline Json parse(std::string text) {
    for (std::size_t at; (at = text.find("EVERYONE")) != std::string::npos;) text.replace(at, 8, kEveryoneRoleId);
    return Json::parse(text);
}

// The server's answer for a document: its own membership index, asked.
inline Standing indexed_standing(const Json& document, std::string_view user_id) {
    return standing(tw::StateRef(document), MembershipIndex(tw::StateRef(document)), user_id);
}
inline bool has_access(const Json& document, std::string_view user_id) {
    return indexed_standing(document, user_id).access;
}

// The access rule read from the document alone, step by step as it is
// written, for checking the index against: bans first (a ban without a text
// "userId" names the empty id), then the owner, then the password and its
// approvals. The empty id is nobody.
inline bool access_by_scan(tw::StateRef whole, std::string_view user_id) {
    const Json& document = whole.state();
    if (user_id.empty()) return false;
    for (const Json& ban : whole.items(tw::LongList::bans))
        if (str_field(ban, "userId") == user_id) return false;
    if (str_field(document, "ownerId") == user_id) return true;
    const Json& access = field(document, "access");
    if (str_field(access, "passwordHash").empty()) return true;
    const Json& approved = field(field(access, "approved"), user_id);
    return approved.is_boolean() && approved.get<bool>();
}

// The first member record whose "id" is the text, read from the list.
inline const Json* member_by_scan(tw::StateRef document, std::string_view user_id) {
    if (user_id.empty()) return nullptr;
    for (const Json& member : document.members())
        if (is_text(field(member, "id"), user_id)) return &member;
    return nullptr;
}

// The same for a whole state (its long lists among its keys).
inline bool access_by_scan(const Json& whole, std::string_view user_id) {
    return access_by_scan(tw::StateRef(whole), user_id);
}
inline const Json* member_by_scan(const Json& whole, std::string_view user_id) {
    return member_by_scan(tw::StateRef(whole), user_id);
}

}  // namespace tw::fixture
