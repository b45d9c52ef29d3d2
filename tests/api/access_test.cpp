/*
 * Checks password hashing and verification, and the 60-second windows that limit password attempts
 * by account, by address and for the whole server. The window tests pass the time in seconds and
 * keep their counts in an AccessTables value, so calls on one table build on each other and their
 * order matters. A further test compares the read-only check with the counting one, and the last
 * fixes which text an address is counted under.
 */
#include "api/access.hpp"

#include <gtest/gtest.h>

#include <argon2.h>

#include <string>
#include <vector>

#include "edge/password.hpp"
#include "store/metadata_edit.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"

namespace {

using tw::Json;

// The text with its first `from` replaced by `to`.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    // The text must contain `from`: otherwise at is npos, and adding the length wraps round to a
    // small index.
    const auto at = text.find(from);
    std::string out(text.substr(0, at));
    out.append(to);
    out.append(text.substr(at + from.size()));
    return out;
}

TEST(ServerPassword, HashesVerifyAndVersionsAreReadFromTheString) {
    auto first = tw::hash_server_password("correct horse");
    auto second = tw::hash_server_password("correct horse");
    ASSERT_TRUE(first && second);
    // The same password gives different strings, so a stored hash has to be verified and cannot be
    // compared with a new one.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    for (const auto& stored : {*first, *second}) {
        EXPECT_EQ(tw::verify_server_password("correct horse", stored), tw::PasswordVerdict::match);
        EXPECT_EQ(tw::verify_server_password("correct horsf", stored), tw::PasswordVerdict::mismatch);
    }

    // Strings written by the reference library itself: version 16 must not
    // be read as 19, and a missing version means 19.
    auto encoded = [](argon2_type type, argon2_version version) {
        const std::string salt = "0123456789abcdef";
        std::string out(256, '\0');
        // One pass over 64 KiB keeps this quick. The raw hash is not wanted, hence the nullptr;
        // only the encoded text is written to out.
        EXPECT_EQ(argon2_hash(1, 64, 1, "pw", 2, salt.data(), salt.size(), nullptr, 32, out.data(), out.size(), type,
                              version),
                  ARGON2_OK);
        // Going through c_str() cuts the text at its terminator and drops the rest of the 256
        // bytes.
        return std::string(out.c_str());
    };
    std::string v19 = encoded(Argon2_id, ARGON2_VERSION_13);
    const std::string unversioned = replaced(v19, "v=19$", "");
    // The library's constants are hexadecimal: VERSION_10 is 16 and VERSION_13 is 19. All three
    // Argon2 variants have to verify, not just the argon2id that new hashes use.
    for (const auto& stored : {encoded(Argon2_i, ARGON2_VERSION_10), encoded(Argon2_d, ARGON2_VERSION_13), v19,
                               unversioned}) {
        EXPECT_EQ(tw::verify_server_password("pw", stored), tw::PasswordVerdict::match) << stored;
        EXPECT_EQ(tw::verify_server_password("px", stored), tw::PasswordVerdict::mismatch) << stored;
    }

    // A string that is not an Argon2 hash gives an error, not a mismatch, so callers can tell a
    // broken record from a wrong password.
    for (std::string stored : {"", "plain text", "$scrypt$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaA", "argon2id$x$y$z"})
        EXPECT_FALSE(tw::verify_server_password("pw", stored).has_value()) << stored;
    // This one still has the form of an Argon2 hash, but zero lanes is outside what the algorithm
    // allows; the answer is a mismatch, not an error.
    EXPECT_EQ(tw::verify_server_password("pw", replaced(v19, "p=1", "p=0")), tw::PasswordVerdict::mismatch);
}

TEST(ServerPassword, AttemptWindows) {
    tw::AccessTables tables;
    const std::int64_t t0 = 1'000'000;
    // Five attempts fill the account's window, which runs from the first of them: t0 + 59 is still
    // inside it, t0 + 60 starts a new one.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tw::admit_password_attempt(tables, "a", "10.0.0.1", t0 + i).has_value());
    EXPECT_EQ(tw::admit_password_attempt(tables, "a", "10.0.0.1", t0 + 59).error().message, "Try again in one minute.");
    EXPECT_TRUE(tw::admit_password_attempt(tables, "a", "10.0.0.1", t0 + 60).has_value());

    // Server-wide: 60 a window; the refused account's own count still rises.
    tw::AccessTables busy;
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(tw::admit_password_attempt(busy, std::to_string(i), "10.0.0." + std::to_string(i), t0).has_value());
    EXPECT_EQ(tw::admit_password_attempt(busy, "late", "10.0.1.1", t0 + 1).error().message,
              "Server busy. Try again in one minute.");
    EXPECT_EQ(busy.password_attempts.at("late").count, 1u);
    EXPECT_EQ(busy.password_attempt_addresses.at("10.0.1.1").count, 1u);
    EXPECT_TRUE(tw::admit_password_attempt(busy, "late", "10.0.1.1", t0 + 60).has_value());

    // One address has an eighth of the window, whatever the accounts; a
    // refusal for the address counts nothing, and other addresses go on.
    tw::AccessTables crowded;
    for (std::uint32_t i = 0; i < tw::kMaxPasswordAttemptsPerAddress; ++i)
        EXPECT_TRUE(tw::admit_password_attempt(crowded, std::to_string(i), "10.0.0.9", t0).has_value());
    // An eighth of 60 is 7.5, rounded down.
    EXPECT_EQ(tw::kMaxPasswordAttemptsPerAddress, 7u);
    EXPECT_EQ(tw::admit_password_attempt(crowded, "fresh", "10.0.0.9", t0 + 1).error().message,
              "Try again in one minute.");
    // The refusal leaves an entry for the account, but with a count of 0.
    EXPECT_EQ(crowded.password_attempts.at("fresh").count, 0u);
    EXPECT_EQ(crowded.password_window.count, tw::kMaxPasswordAttemptsPerAddress);
    EXPECT_TRUE(tw::admit_password_attempt(crowded, "fresh", "10.0.0.10", t0 + 1).has_value());
    EXPECT_TRUE(tw::admit_password_attempt(crowded, "other", "10.0.0.9", t0 + 60).has_value());

    // The table holds 4,096 accounts; a known one is not held back by that.
    tw::AccessTables full;
    full.password_window.start = static_cast<std::uint64_t>(t0);
    for (std::size_t i = 0; i < tw::kMaxPasswordAttemptAccounts; ++i)
        full.password_attempts.emplace(std::to_string(i), tw::CountingWindow{static_cast<std::uint64_t>(t0), 1});
    EXPECT_EQ(tw::admit_password_attempt(full, "new", "10.0.0.1", t0 + 1).error().message, "Try again in one minute.");
    full.password_window = {};
    EXPECT_TRUE(tw::admit_password_attempt(full, "7", "10.0.0.1", t0 + 1).has_value());
}

// A look at the windows says what counting the attempt would, and counts
// nothing: tables that are looked at before each attempt end as those that
// only count.
TEST(ServerPassword, ALookAtTheWindowsCountsNothing) {
    const std::int64_t t0 = 1'000'000;
    struct Attempt {
        std::string account, address;
        std::int64_t at;
    };
    // Spelled out: g++ 12 warns falsely (-Wrestrict) on a literal plus a
    // number's text.
    const auto named = [](std::string prefix, int i) { return prefix.append(std::to_string(i)); };
    // Each group runs into a different limit: the sixth attempt of "a" exceeds its account's five,
    // two of the nine "b" accounts exceed their address's seven, and the "c" group, with an
    // account and address each, uses up the server's 60. The last attempt comes after the first
    // windows have ended.
    std::vector<Attempt> attempts;
    for (int i = 0; i < 6; ++i) attempts.push_back({"a", "10.0.0.1", t0 + i});
    for (int i = 0; i < 9; ++i) attempts.push_back({named("b", i), "10.0.0.2", t0 + 10});
    for (int i = 0; i < 60; ++i) attempts.push_back({named("c", i), named("10.0.1.", i), t0 + 20});
    attempts.push_back({"a", "10.0.0.1", t0 + 70});
    tw::AccessTables looked;
    tw::AccessTables counted;
    for (const auto& [account, address, at] : attempts) {
        // The look has to come first, because counting the attempt changes the tables it judges
        // by.
        const bool admissible = tw::password_attempt_admissible(looked, account, address, at);
        EXPECT_EQ(admissible, tw::admit_password_attempt(looked, account, address, at).has_value())
            << account << " at " << at;
        (void)tw::admit_password_attempt(counted, account, address, at);
    }
    EXPECT_EQ(looked.password_window.start, counted.password_window.start);
    EXPECT_EQ(looked.password_window.count, counted.password_window.count);
    for (const auto* tables : {&looked.password_attempts, &looked.password_attempt_addresses}) {
        const auto& other = tables == &looked.password_attempts ? counted.password_attempts
                                                                : counted.password_attempt_addresses;
        // Equal sizes come first, so an entry that a look had added would show.
        ASSERT_EQ(tables->size(), other.size());
        for (const auto& [key, window] : *tables) EXPECT_EQ(window.count, other.at(key).count) << key;
    }
}

TEST(ServerPassword, AttemptAddressKeys) {
    // An IPv4 address counts the same in its IPv6-mapped form. An IPv6 address is cut to its /64
    // prefix, so the two 2001:db8 addresses share one count; otherwise a single network could use
    // a new address for each attempt.
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(tw::password_attempt_address(boost::asio::ip::make_address(text)), key) << text;
}

}  // namespace
