#pragma once
// Checking and completing the community document at every start: what older
// documents lack is filled in, shapes the rest of the server cannot work
// with are refused, temporary rooms of the previous run are removed.

#include "base/error.hpp"
#include "base/json.hpp"
#include "community/document.hpp"

namespace tw {

// Normalises a document held apart from any store; the store writes the
// result back (see normalize_loaded_state).
Result<void> normalize_document(CommunityDocument& document);

// The one-time upgrade to the community features (events and soundboard),
// on the state part of a document; also run before the soundboard and
// community-event handlers change a document.
Result<void> ensure_community_features(Json& state);

}  // namespace tw
