#pragma once
// A document as the snapshot builders take it: split into its parts, with
// its event index.

#include "base/json.hpp"
#include "community/document.hpp"
#include "community/event_index.hpp"

namespace tw {

struct Built {
    CommunityDocument document;
    EventIndex index;
};

inline Built build(Json whole) {
    Built built{CommunityDocument::from_json(std::move(whole)), {}};
    built.index = build_event_index(built.document);
    return built;
}

}  // namespace tw
