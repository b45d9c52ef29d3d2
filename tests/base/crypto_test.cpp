#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"

namespace tw {
namespace {

Bytes unhex(std::string_view text) {
    auto bytes = hex_decode(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(Bytes{});
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest);
        EXPECT_EQ(hex_encode(sha256(c.input)), c.digest);
        // Fed in uneven pieces, the incremental hasher agrees.
        Sha256 h;
        std::string_view rest = c.input;
        for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
            const auto take = std::min(piece, rest.size());
            h.update(rest.substr(0, take));
            rest.remove_prefix(take);
        }
        EXPECT_EQ(hex_encode(h.finish()), c.digest);
    }
    EXPECT_EQ(sha256_hex(std::string_view{}), sha256_hex(""));
}

TEST(Sha256, FinishedHasherStartsOver) {
    Sha256 h;
    h.update("ab");
    h.finish();
    h.update("abc");
    EXPECT_EQ(hex_encode(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hmac, Rfc4231AndRfc2202Vectors) {
    // RFC 4231 test cases 1 and 2 (SHA-256), RFC 2202 test cases 1 and 2 (SHA-1).
    const std::string key1(20, '\x0b');
    EXPECT_EQ(hex_encode(hmac_sha256(key1, "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_encode(hmac_sha1(key1, "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hex_encode(hmac_sha1("Jefe", "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // RFC 4231 test case 6: a key longer than the block size is hashed first.
    const std::string long_key(131, '\xaa');
    EXPECT_EQ(hex_encode(hmac_sha256(long_key, "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hmac, EmptyKeyAndMessage) {
    EXPECT_EQ(hex_encode(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(hex_encode(hmac_sha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    // A default view has no data pointer at all.
    EXPECT_EQ(hex_encode(hmac_sha256(std::string_view{}, std::string_view{})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("secret", "secret!"));
    EXPECT_FALSE(constant_time_equal("", "x"));
}

TEST(Random, FillsDistinctBuffers) {
    const auto a = random_bytes(32);
    const auto b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(random_bytes(0).empty());
}

// Test case 14 of the published GCM test vectors: all-zero key, nonce and block.
TEST(AesGcm, KnownAnswerWithoutAad) {
    const Bytes key(32, 0), nonce(12, 0), plain(16, 0);
    auto sealed = aes256gcm_seal(key.data(), nonce.data(), plain.data(), plain.size());
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_EQ(hex_encode(sealed->ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(hex_encode(sealed->tag), "d0d1c8a799996bf0265b98b5d48ab919");
}

// Test case 16 of the published GCM test vectors: 60 bytes with 20 bytes of AAD.
TEST(AesGcm, KnownAnswerWithAad) {
    const auto key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = unhex("cafebabefacedbaddecaf888");
    const auto plain = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39");
    const auto aad = as_text(unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"));
    auto sealed = aes256gcm_seal(key.data(), nonce.data(), plain.data(), plain.size(), aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hex_encode(sealed->ciphertext),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
              "ba7a0abcc9f662");
    EXPECT_EQ(hex_encode(sealed->tag), "76fc6ece0f4e1768cddf8853bb2d551b");
    auto opened = aes256gcm_open(key.data(), nonce.data(), sealed->ciphertext.data(), sealed->ciphertext.size(),
                                 sealed->tag.data(), aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
}

TEST(AesGcm, RoundTripAndEveryTamperFails) {
    const auto key = random_bytes(kAesGcmKeyLen);
    const auto nonce = random_bytes(kAesGcmNonceLen);
    const std::string aad = "label";
    const std::string text = "the community document";
    auto sealed = aes256gcm_seal(key.data(), nonce.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                 text.size(), aad);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->ciphertext.size(), text.size());

    auto open_with = [&](const Bytes& k, const Bytes& n, const Bytes& ct, const std::array<std::uint8_t, 16>& tag,
                         std::string_view a) { return aes256gcm_open(k.data(), n.data(), ct.data(), ct.size(), tag.data(), a); };

    auto opened = open_with(key, nonce, sealed->ciphertext, sealed->tag, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(as_text(*opened), text);

    for (std::size_t i = 0; i < sealed->ciphertext.size(); ++i) {
        auto ct = sealed->ciphertext;
        ct[i] ^= 0x01;
        EXPECT_FALSE(open_with(key, nonce, ct, sealed->tag, aad).has_value()) << "ciphertext byte " << i;
    }
    for (std::size_t i = 0; i < kAesGcmTagLen; ++i) {
        auto tag = sealed->tag;
        tag[i] ^= 0x80;
        EXPECT_FALSE(open_with(key, nonce, sealed->ciphertext, tag, aad).has_value()) << "tag byte " << i;
    }
    auto wrong_key = key;
    wrong_key[31] ^= 0x01;
    EXPECT_FALSE(open_with(wrong_key, nonce, sealed->ciphertext, sealed->tag, aad).has_value());
    auto wrong_nonce = nonce;
    wrong_nonce[0] ^= 0x01;
    EXPECT_FALSE(open_with(key, wrong_nonce, sealed->ciphertext, sealed->tag, aad).has_value());
    EXPECT_FALSE(open_with(key, nonce, sealed->ciphertext, sealed->tag, "labem").has_value());
    EXPECT_FALSE(open_with(key, nonce, sealed->ciphertext, sealed->tag, "").has_value());
    auto truncated = sealed->ciphertext;
    truncated.pop_back();
    EXPECT_FALSE(open_with(key, nonce, truncated, sealed->tag, aad).has_value());
}

TEST(AesGcm, EmptyPlaintextStillAuthenticates) {
    const auto key = random_bytes(kAesGcmKeyLen);
    const auto nonce = random_bytes(kAesGcmNonceLen);
    auto sealed = aes256gcm_seal(key.data(), nonce.data(), nullptr, 0);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(sealed->ciphertext.empty());
    auto opened = aes256gcm_open(key.data(), nonce.data(), nullptr, 0, sealed->tag.data());
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
    auto tag = sealed->tag;
    tag[0] ^= 1;
    EXPECT_FALSE(aes256gcm_open(key.data(), nonce.data(), nullptr, 0, tag.data()).has_value());
}

}  // namespace
}  // namespace tw
