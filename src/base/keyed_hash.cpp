#include "base/keyed_hash.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <sodium.h>

#include "base/crypto.hpp"

namespace tw {

namespace {

const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& process_hash_key() {
    static const auto key = [] {
        std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k{};
        random_fill(k.data(), k.size());
        return k;
    }();
    return key;
}

}  // namespace

std::size_t KeyedStringHash::operator()(std::string_view text) const noexcept {
    std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     process_hash_key().data());
    std::uint64_t value = 0;
    std::memcpy(&value, out.data(), sizeof value);
    return static_cast<std::size_t>(value);
}

}  // namespace tw
