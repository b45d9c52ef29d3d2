/*
 * Calls the claim check, the owner's verify and rename request, leaving, and the public event list
 * directly, without routes or a network. The stateful cases build a context from a community
 * document and keep its server lock for the whole test. The functions under test stage their
 * writes and return a later answer, which is settled before the reply and the document are
 * compared. Next to the reply, the tests look at the snapshot_dirty flag and the audit list to
 * tell a real change from a refusal or a repeat.
 */
#include "api/membership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kMember = "tw_" + std::string(64, 'b');
const std::string kOther = "tw_" + std::string(64, 'c');

// A ticket may be up to 35 seconds old, both ends included: now - 35 passes and now - 36 has
// expired. A time even one second ahead is refused too. The scope must fit the method exactly,
// owner:configure for a post and owner:verify otherwise, so the stronger scope does not cover the
// weaker use.
TEST(ManagementClaims, FreshnessAndScopeByMethod) {
    const std::int64_t now = 1'800'000'000;
    struct Case {
        // Held as Json so that a case can give the wrong type. A double equal to now and its
        // decimal text are both refused, and null means that the claim is left out.
        Json iat;
        std::string scope;
        bool post;
        std::string result;
    };
    const std::string expired = "Management ticket expired";
    const std::vector<Case> cases = {
        {now, "owner:verify", false, "ok"},
        {now - 35, "owner:configure", true, "ok"},
        {now - 36, "owner:verify", false, expired},
        {now + 1, "owner:verify", false, expired},
        {static_cast<double>(now), "owner:verify", false, expired},
        {std::to_string(now), "owner:verify", false, expired},
        {nullptr, "owner:verify", false, expired},
        {now, "owner:configure", false, "Invalid scope"},
        {now, "owner:verify", true, "Invalid scope"},
        {now, "", false, "Invalid scope"},
    };
    for (const auto& c : cases) {
        Json claims = {{"sub", kOwner}, {"scope", c.scope}};
        if (!c.iat.is_null()) claims["iat"] = c.iat;
        auto checked = tw::check_management_claims(claims, c.post, now);
        EXPECT_EQ(checked ? "ok" : checked.error().message, c.result) << claims.dump() << " " << c.post;
    }
}

// The guard is declared last and so is destroyed first, which gives the lock back while the
// context that owns it still exists.
struct Fixture {
    twtest::TempDir dir;
    std::shared_ptr<tw::ServerContext> context;
    std::optional<tw::ServerStateLock::Guard> guard;

    explicit Fixture(const Json& document) {
        context = twtest::make_context(dir.path(), Json::object(), std::make_shared<tw::IceProvider>(), document);
        // Nobody else uses this new context, so the lock is free and can be taken without a
        // coroutine.
        guard = context->server_state.try_lock();
    }
    // The first star opens the optional and the second reaches the state behind the guard.
    tw::ServerState& state() { return **guard; }
    // A reference to the store's present document; a test that wants to compare with an earlier
    // one has to copy it first.
    const tw::CommunityDocument& document() { return state().store.document(); }
};

// The order of the members matters, as the leave test removes kMember by its index 1. The transfer
// is offered to kMember, and the room carries an overwrite for the same member, so that the test
// can tell what goes with a member and what stays.
const Json kCommunity = {
    {"ownerId", kOwner},
    {"name", "Harbour"},
    {"members", Json::array({Json{{"id", kOwner}}, Json{{"id", kMember}, {"roleIds", {"r"}}}, Json{{"id", kOther}}})},
    {"access", Json{{"passwordHash", "$argon2id$stored"}, {"approved", Json{{kMember, true}, {kOther, true}}}}},
    {"transfer", Json{{"from", kOwner}, {"to", kMember}, {"expires", 1}}},
    {"rooms", Json::array({Json{{"id", "r1"}, {"overwrites", Json::array({Json{{"type", "member"},
                                                                                 {"targetId", kMember}}})}}})},
};

// The answer once what the request staged is written.
std::string outcome(Fixture& f, const tw::Later<tw::Result<tw::HttpResponse>>& answer) {
    // Returns the body without its status, so a response is told from a failed result by the
    // "error: " prefix alone.
    const auto result = twtest::settled(f.state(), answer);
    return result ? result->body : "error: " + result.error().message;
}

TEST(OwnerManagement, VerifyAndRename) {
    Fixture f(kCommunity);
    const Json owner_claims = {{"sub", kOwner}};
    // The document above has no id, so the one the opened store holds is read back for the
    // expected replies.
    const std::string id = f.document().state["id"];
    auto identity = [&](const std::string& name) {
        return Json{{"id", id}, {"ownerId", kOwner}, {"name", name}}.dump();
    };

    EXPECT_EQ(outcome(f, tw::handle_owner_management(f.state(), {{"sub", kMember}}, false, "")),
              "error: Owner verification failed");
    EXPECT_EQ(outcome(f, tw::handle_owner_management(f.state(), owner_claims, false, "")), identity("Harbour"));
    // Verifying is a read and must not mark the snapshot as changed.
    EXPECT_FALSE(f.state().snapshot_dirty->load());

    struct Case {
        std::string body, result;
    };
    // The prefix is 22 bytes long. With 1000 letters and the two closing characters the body is
    // exactly 1024 bytes, a size that is still accepted.
    const std::string padded = R"({"name":"Quay","pad":")";
    // Spaces around the name are cut and an unknown field is ignored. A result of "error: " with
    // nothing after it accepts whatever text the JSON parser gives.
    const std::vector<Case> cases = {
        {R"({"name":"  Lighthouse  ","topic":"ignored"})", identity("Lighthouse")},
        {"{}", "error: Invalid name"},
        {R"({"name":""})", "error: Invalid name"},
        {R"({"name":")" + std::string(81, 'x') + R"("})", "error: Invalid name"},
        {"not json", "error: "},
        {padded + std::string(1'024 - padded.size() - 2, 'p') + R"("})", identity("Quay")},
    };
    for (const auto& c : cases) {
        // An accepted rename sets the flag, so it is cleared before each case; otherwise a later
        // refusal would seem to have changed something.
        f.state().snapshot_dirty->store(false);
        const auto result = outcome(f, tw::handle_owner_management(f.state(), owner_claims, true, c.body));
        if (c.result == "error: ") {
            EXPECT_TRUE(result.starts_with("error: ")) << result;
        } else {
            EXPECT_EQ(result, c.result) << c.body;
        }
        EXPECT_EQ(f.state().snapshot_dirty->load(), !result.starts_with("error")) << c.body;
    }
    // The last accepted rename is the last case, and the refusals between the two renames left no
    // trace.
    EXPECT_EQ(f.document().state["name"], "Quay");
}

TEST(OwnerManagement, AnUnclaimedCommunityHasNoOwnerToVerify) {
    Fixture f(Json{{"ownerId", nullptr}});
    EXPECT_EQ(outcome(f, tw::handle_owner_management(f.state(), {{"sub", kOwner}}, false, "")),
              "error: Owner verification failed");
}

TEST(LeaveCommunity, RemovesTheMemberOnceAndRefusesTheOwner) {
    Fixture f(kCommunity);
    // A copy by value, because document() returns the live one, which the calls below change.
    const auto before = f.document();
    EXPECT_EQ(outcome(f, tw::leave_community(f.state(), kOwner)), "error: Transfer ownership before leaving");
    EXPECT_EQ(f.document().state_json(), before.state_json());
    EXPECT_FALSE(f.state().snapshot_dirty->load());

    // Leaving takes the member, the approval and the offer made to them.
    EXPECT_EQ(outcome(f, tw::leave_community(f.state(), kMember)), R"({"ok":true})");
    EXPECT_TRUE(f.state().snapshot_dirty->load());
    Json expected = before.state_json();
    // The expected state is the old one less three things: the member entry, the approval and the
    // transfer. The room's overwrite for kMember is not removed here, so the comparison also
    // requires that it stays.
    expected["members"].erase(1);
    expected["access"]["approved"].erase(kMember);
    expected.erase("transfer");
    EXPECT_EQ(f.document().state_json(), expected);
    // Ends the test here if the entry is absent, as back() below needs a list that is not empty.
    ASSERT_EQ(f.document().audit.size(), before.audit.size() + 1);
    const Json& entry = f.document().audit.back();
    EXPECT_EQ(entry["action"], "member.left");
    EXPECT_EQ(entry["userId"], kMember);
    EXPECT_TRUE(entry["at"].get<std::string>().ends_with("Z"));

    // Again: the same answer, nothing written.
    EXPECT_EQ(outcome(f, tw::leave_community(f.state(), kMember)), R"({"ok":true})");
    EXPECT_EQ(f.document().audit.size(), before.audit.size() + 1);
    EXPECT_EQ(f.document().state_json(), expected);

    // An offer to somebody else stays.
    Fixture g(kCommunity);
    EXPECT_EQ(outcome(g, tw::leave_community(g.state(), kOther)), R"({"ok":true})");
    EXPECT_EQ(g.document().state["transfer"], kCommunity["transfer"]);
}

TEST(PublicEvents, OnlyWithTheOptInOnAPasswordServer) {
    const Json config = {{"issuer", "http://127.0.0.1:8787"}};
    const Json event = {{"id", "e"}, {"public", true}, {"status", "scheduled"}, {"creatorId", kOwner}};
    Json document = {{"id", "c"}, {"scheduledEvents", {event}}};
    // The listed event is not the stored one: creatorId is left out, while roomId, interestedCount
    // and interested are filled in with null, 0 and false.
    const Json listed = Json::array({{{"id", "e"}, {"public", true}, {"status", "scheduled"}, {"roomId", nullptr},
                                      {"interestedCount", 0}, {"interested", false}}});
    EXPECT_EQ(tw::public_events(tw::StateRef(document), config),
              (Json{{"id", "c"}, {"issuer", "http://127.0.0.1:8787"}, {"passwordProtected", false},
                    {"publicEventsAllowed", true}, {"events", listed}}));
    // With a password hash and no opt-in the list is empty, although the event itself is public.
    // The empty configuration also shows that a missing issuer is given as null.
    document["access"] = {{"passwordHash", "$argon2id$stored"}};
    EXPECT_EQ(tw::public_events(tw::StateRef(document), Json::object()),
              (Json{{"id", "c"}, {"issuer", nullptr}, {"passwordProtected", true}, {"publicEventsAllowed", false},
                    {"events", Json::array()}}));
    document["allowPublicEventsWithPassword"] = true;
    EXPECT_EQ(tw::public_events(tw::StateRef(document), config)["events"], listed);
}

}  // namespace
