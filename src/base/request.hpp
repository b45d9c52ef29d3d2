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
//
// A deferred reader (one that returns its request, not a Result) refuses
// nothing by itself: every field is such a slot. Its request can be read
// ahead of the checks a row runs before its handler (gates, shared steps),
// held, and taken typed by each of them and by the handler, so the message
// is read once and every check reads the same typed fields.

#include <any>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tw {

template <class T>
struct ReadValue {
    using type = T;
    static constexpr bool refuses = false;
};
template <class T>
struct ReadValue<Result<T>> {
    using type = T;
    static constexpr bool refuses = true;
};

// What `Read` returns: a Result<Request>, or a Request for a deferred reader.
template <auto Read>
using ReadOf = std::remove_cvref_t<decltype(Read(std::declval<const Json&>()))>;
// The request `Read` fills.
template <auto Read>
using RequestOf = typename ReadValue<ReadOf<Read>>::type;
// Whether `Read` may refuse by itself, before any check that follows it.
template <auto Read>
inline constexpr bool read_refuses = ReadValue<ReadOf<Read>>::refuses;

// A request read ahead: what a reader returned, held whatever its type.
using HeldRequest = std::any;
using HeldReader = HeldRequest (*)(const Json& message);

template <auto Read>
HeldRequest hold_request(const Json& message) {
    return HeldRequest(Read(message));
}

// Names a request type, so a row's checks can be matched with its reader.
using RequestType = const std::type_info& (*)();
template <class Request>
const std::type_info& request_type() {
    return typeid(Request);
}

// The request of type `Request` in `held`; null when it holds another (or
// nothing), or when its reader refused it.
template <class Request>
const Request* held_request(const HeldRequest* held) {
    if (held == nullptr) return nullptr;
    if (const auto* request = std::any_cast<Request>(held)) return request;
    if (const auto* read = std::any_cast<Result<Request>>(held)) return *read ? &**read : nullptr;
    return nullptr;
}

// A check that runs before a handler (a gate, a shared step): either
// `Result<void> (Call&)`, reading no field, or
// `Result<void> (Call&, const Request&)`, taking the request the row's
// reader filled ahead (`held_of(call)`).
template <auto Check, class Call>
inline constexpr bool check_reads_request = !std::is_invocable_v<decltype(Check), Call&>;

namespace detail {
template <class Call, class Request>
Request checked_request(Result<void> (*)(Call&, const Request&));
}  // namespace detail

// The request type `Check` reads; null for a check that reads no field.
template <auto Check, class Call>
constexpr RequestType checked_request_type() {
    if constexpr (check_reads_request<Check, Call>) {
        return request_type<decltype(detail::checked_request(Check))>;
    } else {
        return nullptr;
    }
}

template <auto Check, class Call>
Result<void> run_check(Call& call) {
    if constexpr (check_reads_request<Check, Call>) {
        using Request = decltype(detail::checked_request(Check));
        // Only a row whose reader fills this type and refuses nothing by
        // itself lists the check; the table's test holds every row to it.
        const Request* request = held_request<Request>(held_of(call));
        if (request == nullptr) return fail("Invalid request");
        return Check(call, *request);
    } else {
        return Check(call);
    }
}

// Runs `Read` on the call's message (`message_of(call)`), then `Handle`
// with the request; a refusal of the reader is the call's answer. A request
// the caller read ahead (`held_of(call)`) is taken as it is.
template <auto Read, auto Handle, class Call>
Result<void> read_and_handle(Call& call) {
    using Read_t = ReadOf<Read>;
    const HeldRequest* held = held_of(call);
    const Read_t* ahead = held != nullptr ? std::any_cast<Read_t>(held) : nullptr;
    std::optional<Read_t> own;
    const Read_t& read = ahead != nullptr ? *ahead : own.emplace(Read(message_of(call)));
    if constexpr (read_refuses<Read>) {
        if (!read) return fail(read.error());
        return Handle(call, *read);
    } else {
        return Handle(call, read);
    }
}

}  // namespace tw
