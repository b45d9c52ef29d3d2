#pragma once
// A family's handler reached as a row reaches it: the message read into its
// typed request first, whose refusal is then the answer.

#include "base/error.hpp"
#include "base/json.hpp"

namespace twtest {

template <class Read, class Handle>
tw::Result<void> read_then(Read read, const tw::Json& message, Handle handle) {
    auto request = read(message);
    if (!request) return tw::fail(std::move(request.error()));
    return handle(*request);
}

}  // namespace twtest
