/*
 * Runs the store check on real files: a config is written beside the store, the check gets its
 * path, and its message and printed output are compared with what is expected. Some tests also
 * list the directory before and after, because a check must neither add nor remove files. The
 * store is closed, open for serving, absent or written by hand, depending on the test.
 */
#include "startup/checks.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "platform/fs.hpp"
#include "store/store_fixture.hpp"

namespace {

using tw::Json;
using twtest::StoreDir;

// The message is "ok" on success and the error's message otherwise, so one string comparison
// covers both results.
struct Outcome {
    std::string message;
    std::string out;
};

Outcome run_check(const std::filesystem::path& config_path) {
    testing::internal::CaptureStdout();
    auto checked = tw::check_store(config_path);
    // Braced initializers run left to right, and reading the captured text also ends the capture.
    // That has to happen on failure too, since GoogleTest allows one stdout capture at a time.
    Outcome outcome{checked ? "ok" : checked.error().message, testing::internal::GetCapturedStdout()};
    return outcome;
}

// The previous config is removed first, so one test can write several in turn. An ASSERT failing
// in here leaves this helper, not the test that called it.
void write_config(const StoreDir& dir, const Json& config) {
    std::filesystem::remove(dir.path() / "server.json");
    bool created = false;
    ASSERT_TRUE(tw::write_new_file(dir.path() / "server.json", tw::json_file_text(config), 0600, created));
}

// A null id leaves the "id" member out altogether instead of writing a JSON null.
Json config_with_key(const tw::Bytes& key, const Json& id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab") {
    Json config = {{"storageKey", tw::base64_encode(key.data(), key.size())}, {"name", "x"}};
    if (!id.is_null()) config["id"] = id;
    return config;
}

TEST(CheckStore, VerifiesAGoodStoreAndRefusesWithTheStoresMessages) {
    StoreDir dir;
    { auto store = dir.open_ok(); }
    // Each row departs from the good config in one respect. A missing key gives the same message
    // as one of 31 bytes, and an id that differs in letter case alone is a mismatch.
    const struct {
        const char* what;
        Json config;
        const char* message;
    } cases[] = {
        {"good", config_with_key(twtest::test_key()), "ok"},
        {"wrong key", config_with_key(twtest::test_key(3)), "Store authentication failed"},
        {"short key", config_with_key(tw::Bytes(31, 7)), "Storage key must be 32 bytes"},
        {"no key", Json{{"id", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"}}, "Storage key must be 32 bytes"},
        {"other id", config_with_key(twtest::test_key(), "0f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"),
         "Store identity mismatch"},
        {"id in other case", config_with_key(twtest::test_key(), "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB"),
         "Store identity mismatch"},
        {"no id", config_with_key(twtest::test_key(), nullptr), "Store identity mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(dir, c.config);
        // Listed after the config is written, so server.json belongs to both listings.
        const auto files = dir.file_names();
        const auto outcome = run_check(dir.path() / "server.json");
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.out, outcome.message == "ok" ? "Store authentication and identity verified\n" : "");
        EXPECT_EQ(dir.file_names(), files);
    }
}

TEST(CheckStore, RunsBesideAServingStoreAndSeesItsLastCommit) {
    StoreDir dir;
    write_config(dir, config_with_key(twtest::test_key()));
    // The store stays open until the test ends, so the check below runs while it is held.
    auto store = dir.open_ok();
    tw::CommunityDocument next = store.document();
    next.state["name"] = "renamed";
    ASSERT_TRUE(tw::commit_change(store, next));
    const auto files = dir.file_names();
    EXPECT_EQ(run_check(dir.path() / "server.json").message, "ok");
    EXPECT_EQ(dir.file_names(), files);
    // An "ok" does not tell which state was read; loading it read-only shows that the committed
    // name is visible.
    const auto loaded = tw::load_state_read_only(dir.base(), twtest::test_key());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state["name"], "renamed");
}

TEST(CheckStore, MissingOrUnreadableInputsGiveTheirOwnErrors) {
    StoreDir dir;
    EXPECT_NE(run_check(dir.path() / "server.json").message.find("No such file or directory"), std::string::npos);

    write_config(dir, config_with_key(twtest::test_key()));
    // The config exists now, so the same error text comes from the store this time.
    const auto missing_store = run_check(dir.path() / "server.json");
    EXPECT_NE(missing_store.message.find("No such file or directory"), std::string::npos) << missing_store.message;
    EXPECT_EQ(dir.file_names(), std::vector<std::string>{"server.json"});

    Json bad_key = config_with_key(twtest::test_key());
    bad_key["storageKey"] = "not base64!";
    write_config(dir, bad_key);
    const auto undecodable = run_check(dir.path() / "server.json");
    EXPECT_NE(undecodable.message, "ok");
    EXPECT_EQ(undecodable.out, "");

    std::filesystem::remove(dir.path() / "server.json");
    bool created = false;
    // Written directly, because write_config takes a parsed value and could not produce JSON that
    // breaks off after a colon.
    ASSERT_TRUE(tw::write_new_file(dir.path() / "server.json", "{\"id\":", 0600, created));
    EXPECT_NE(run_check(dir.path() / "server.json").message.find("parse error"), std::string::npos);
}

TEST(CheckStore, IdsCompareAsJsonValuesAndTheLegacyFileIsVerifiedToo) {
    StoreDir dir;
    Json document = tw::first_start_document(Json::object());
    // With no id in the document, a config without one matches and a config with one does not:
    // absence is compared like a value and is no wildcard.
    document.erase("id");
    const auto payload = tw::seal_payload(document, twtest::test_key());
    bool created = false;
    ASSERT_TRUE(tw::write_new_file(dir.base(), std::string(payload->begin(), payload->end()), 0600, created));
    write_config(dir, config_with_key(twtest::test_key(), nullptr));
    EXPECT_EQ(run_check(dir.path() / "server.json").message, "ok");
    write_config(dir, config_with_key(twtest::test_key()));
    EXPECT_EQ(run_check(dir.path() / "server.json").message, "Store identity mismatch");
}

}  // namespace
