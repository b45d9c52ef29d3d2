#pragma once
// A message read once into its typed request. A row binds a reader, which
// fills the request from the message, to the handler that takes it; the
// binding is one function the row names, so the two cannot disagree on the
// request's type.
//
// A reader refuses only what a handler checks before anything else. A
// field a handler checks later (after a permission, a lookup) is held as a
// Result<T>: its value, or the refusal the handler answers with when it
// reaches that check, so which refusal a client meets stays the handler's.

#include <utility>

#include "base/error.hpp"

namespace tw {

// Runs `Read` on the call's message (`message_of(call)`), then `Handle`
// with the request; a refusal of the reader is the call's answer.
template <auto Read, auto Handle, class Call>
Result<void> read_and_handle(Call& call) {
    auto request = Read(message_of(call));
    if (!request) return fail(std::move(request.error()));
    return Handle(call, *request);
}

}  // namespace tw
