#pragma once
// Community documents written as JSON text for tests.

#include <string>

#include "community/domain.hpp"

namespace tw::fixture {

// @everyone is written EVERYONE in the fixtures and filled in here.
inline Json parse(std::string text) {
    for (std::size_t at; (at = text.find("EVERYONE")) != std::string::npos;) text.replace(at, 8, kEveryoneRoleId);
    return Json::parse(text);
}

}  // namespace tw::fixture
