#pragma once
// The control channel the server drives on the relay's standard input and
// output: one request line in, one reply line out, in order.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw::relay {

// The longest request line, newline included.
inline constexpr std::size_t kMaxControlLine = 250000;

// The reply line (without its newline) to one request line; an error ends the
// control loop, and the relay with it, without a reply.
Result<std::string> answer_control_line(std::string_view line);

}  // namespace tw::relay
