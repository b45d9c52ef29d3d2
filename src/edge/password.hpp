#pragma once
// The server password's stored form: an Argon2id hash as a PHC string
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", salt and hash in Base64
// without padding). Both operations are slow on purpose and block: they run
// in the blocking pool only.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tw {

// A new PHC string with a fresh 16-byte salt; "Password hashing failed".
Result<std::string> hash_server_password(std::string_view password);

enum class PasswordVerdict { match, mismatch };

// Verifies against a stored PHC string of "argon2d", "argon2i" or
// "argon2id", version 16 or 19 (19 when "v=" is missing), in constant time.
// An empty text, or one that is not a PHC string at all, is "Invalid
// password configuration"; a string that is well formed on the outside but
// whose parameters, salt or hash cannot be used only fails to match.
Result<PasswordVerdict> verify_server_password(std::string_view password, std::string_view stored);

}  // namespace tw
