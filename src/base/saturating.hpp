#pragma once
// Sums that stop at the end of their type instead of wrapping round: byte
// counts, reservations and deadlines fed by numbers read from the document
// or a request.

#include <concepts>
#include <limits>
#include <type_traits>

namespace tw {

// a + b, or the largest value of the type when the sum would pass it. For a
// signed type, `b` is never negative.
template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
    T sum{};
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

}  // namespace tw
