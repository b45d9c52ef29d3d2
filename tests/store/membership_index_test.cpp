// The store's membership index follows the community through the real
// paths that change who is in it and who may use it (joins, leaving, kicks,
// bans and unbans, a server password set and cleared, approvals and
// invites, an ownership transfer, a restart) and answers, after each, exactly
// as the document read item by item does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../community/fixture.hpp"
#include "api/access.hpp"
#include "api/membership.hpp"
#include "messaging/devices.hpp"
#include "realtime/dispatch.hpp"
#include "server/context.hpp"
#include "store/metadata_edit.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "support/process.hpp"
#include "support/server_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

// Builds an account id in the form used here: "tw_" and 64 times the same digit.
std::string member(char digit) { return "tw_" + std::string(64, digit); }

const std::string kOwner = member('0');
const std::string kAlice = member('a');
const std::string kBob = member('b');
const std::string kCarol = member('c');
const std::string kStranger = member('f');
// The list also holds an account that does not join and an empty id, since the index must give the
// right answer for those who are not there.
const std::vector<std::string> kEveryone{kOwner, kAlice, kBob, kCarol, kStranger, ""};
// No test saves dev-x, so looking it up must find nothing, as must the empty id.
const std::vector<std::string> kDevices{"dev-b", "dev-c", "dev-x", ""};

// Pads the number to 12 digits: 7 gives 00000000-0000-4000-8000-000000000007. An int has at most
// eleven characters, so the padding cannot go below zero.
std::string uuid(int n) {
    std::string digits = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// A community on a real store in `dir`, reopened with the same key after a
// restart; the owner's connection is registered with the moderation flag.
struct Community {
    // Declared first and so destroyed last, after the context whose store has its files in it.
    twtest::TempDir dir;
    std::shared_ptr<tw::ServerContext> context;
    // Both connections are given this one sender, as the tests look at the store and not at what
    // is sent.
    tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
    int requests = 0;

    Community() { open(true); }
    ~Community() { close(); }

    void open(bool first) {
        const Json config{{"id", twtest::kServerTestCommunityId}, {"name", "Test"}, {"setupHash", nullptr}};
        // The store takes this lock over, so a restart has to close the old store before it can
        // open the next.
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        ASSERT_TRUE(lock.has_value());
        auto store = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 9), tw::first_start_document(config),
                                    std::move(*lock));
        ASSERT_TRUE(store.has_value()) << store.error().message;
        // The seed is for the first opening. On a restart it would overwrite the very state that
        // has to survive.
        if (first) {
            tw::CommunityDocument next = store->document();
            next.state["ownerId"] = kOwner;
            // The owner and Alice are members from the start, while Bob and Carol join in the
            // course of the tests.
            next.state["members"] = Json::array({{{"id", kOwner}, {"roleIds", Json::array()}},
                                                 {{"id", kAlice}, {"roleIds", Json::array()}}});
            next.state["bans"] = Json::array();
            ASSERT_TRUE(tw::commit_change(*store, std::move(next)).has_value());
        }
        context = tw::build_server_context(Json::object(), std::make_shared<tw::IceProvider>(), dir.path(),
                                           std::move(*store), std::make_shared<std::atomic<bool>>(false),
                                           twtest::test_blocking_pool());
        // Connections are not part of the store, so they are registered anew at each opening. Bob
        // is connected before he is a member, as the entry is put in directly.
        connect(kOwner);
        connect(kBob);
    }
    // The owner's connection is 1, Bob's 2.
    static tw::Id16 connection_of(const std::string& account) {
        // Any account but the owner's gets connection 2, so commands should come from the owner or
        // Bob.
        return tw::Id16{static_cast<std::uint8_t>(account == kOwner ? 1 : 2)};
    }
    void connect(const std::string& account) {
        tw::ConnectionEntry entry{Json{{"id", account}}, sender, true, {}};
        // The connection needs the flag for the kick and ban commands sent through it.
        entry.capabilities.moderation = true;
        // An entry still present under the same connection id is replaced, so this can be called
        // again for Bob after his ban.
        state().realtime.connections.insert_or_assign(connection_of(account), std::move(entry));
    }
    void close() {
        // Nothing to do when the store is already closed or was not opened, so the destructor can
        // call this in either case.
        if (!context) return;
        ASSERT_TRUE(state().store.close().has_value());
        context.reset();
    }
    void restart() {
        close();
        open(false);
    }

    tw::ServerState& state() {
        // Nobody else takes the lock in these tests.
        auto guard = context->server_state.try_lock();
        EXPECT_TRUE(guard.has_value());
        return **guard;
    }
    const tw::Store& store() { return state().store; }
    const Json& document() { return store().document().state; }
    // A community without a recorded revision counts as 0. The tests read this just before each
    // access change, because every such change is handed the current revision.
    std::uint64_t access_revision() {
        const Json& revision = tw::field(tw::field(document(), "access"), "revision");
        return revision.is_number_unsigned() ? revision.get<std::uint64_t>() : 0;
    }

    // A message through the socket door, from the owner's or Bob's
    // connection; `while_staged` looks at the store before the change is
    // written.
    void command(const std::string& actor, Json message, const std::function<void()>& while_staged = {}) {
        // Each message gets a fresh request id: the first is uuid(1), the next uuid(2), and so on.
        message["requestId"] = uuid(++requests);
        tw::MemberIdentity identity{{"id", actor}};
        std::int64_t expires = 0;
        const tw::Id16 connection = connection_of(actor);
        {
            // The guard is held just for the handler. state(), which the checks below use, asks
            // for the same lock with try_lock and would not get it while this one is alive.
            auto guard = context->server_state.try_lock();
            ASSERT_TRUE(guard.has_value());
            auto answer = tw::handle_client_message(*context, **guard, connection, identity, expires, true, message);
            ASSERT_TRUE(answer.has_value()) << message << ": " << answer.error().message;
        }
        // Staged, not yet installed: the index still answers for the
        // committed document, and the head's for the staged one.
        expect_index_matches("staged " + std::string(tw::str_field(message, "type")));
        expect_head_index_matches("staged " + std::string(tw::str_field(message, "type")));
        // Runs before the write, while the head still differs from the committed document. Later
        // there would be nothing left to compare.
        if (while_staged) while_staged();
        // Writes what the command staged, so the next step starts with the head and the committed
        // document alike.
        twtest::write_staged(state());
    }
    // The answer of work that staged a change, once written, with both
    // indexes checked while it waits.
    template <class T>
    T settled(const std::string& step, const tw::Later<T>& answer) {
        // The change is staged but not written at this point, so the committed index must still
        // give the old answers and the head's the new ones.
        expect_index_matches("staged " + step);
        expect_head_index_matches("staged " + step);
        return twtest::settled(state(), answer);
    }
    // What the registration of a member's connection writes.
    bool join(const std::string& account, const std::string& name, const std::optional<std::string>& device) {
        Json identity{{"id", account}, {"name", name}, {"availability", "online"}, {"statusText", ""},
                      {"statusExpiresAt", nullptr}};
        // The record is the same for each call with the same account and device, so joining again
        // on a known device changes nothing.
        if (device) identity["device"] = Json{{"id", *device}, {"accountId", account}, {"publicKey", "key"}};
        auto saved = twtest::commit_staged(state().store, tw::prepare_device_save(store(), identity));
        EXPECT_TRUE(saved.has_value()) << saved.error().message;
        // True when something was written, false when all was there already. An error is reported
        // above and then also gives false.
        return saved.value_or(false);
    }

    // Every answer of the index against the document read item by item.
    void expect_index_matches(const std::string& step) {
        const tw::StateRef doc = store().document();
        for (const std::string& id : kEveryone) {
            const tw::Standing standing = tw::standing(store(), id);
            EXPECT_EQ(standing.access, tw::fixture::access_by_scan(doc, id)) << step << ": access of " << id;
            // The record is compared as a pointer: the index must lead to the very element that
            // the scan finds, not to another with equal content.
            EXPECT_EQ(standing.record, tw::fixture::member_by_scan(doc, id)) << step << ": record of " << id;
            EXPECT_EQ(tw::has_community_access(store(), id), standing.access) << step << ": " << id;
        }
        const auto devices = doc.items(tw::LongList::devices);
        for (const std::string& device : kDevices) {
            // With a repeated id the first record counts, so the scan stops at the first match.
            // The empty id is not searched for, and the index must likewise find nothing for it.
            std::optional<std::size_t> first;
            for (std::size_t i = 0; i < devices.size() && !first && !device.empty(); ++i)
                if (tw::is_text(tw::field(devices[i], "id"), device)) first = i;
            EXPECT_EQ(store().membership().device_position(device), first) << step << ": device " << device;
        }
    }
    // The same for the head state and its index.
    void expect_head_index_matches(const std::string& step) {
        // The head is the committed state with all staged changes applied. With nothing staged,
        // both indexes have to give the same answers.
        const tw::StateRef doc = store().head_whole_state();
        for (const std::string& id : kEveryone) {
            const tw::Standing standing = tw::head_standing(store(), id);
            EXPECT_EQ(standing.access, tw::fixture::access_by_scan(doc, id)) << step << ": head access of " << id;
            EXPECT_EQ(standing.record, tw::fixture::member_by_scan(doc, id)) << step << ": head record of " << id;
        }
        const auto devices = doc.items(tw::LongList::devices);
        for (const std::string& device : kDevices) {
            std::optional<std::size_t> first;
            for (std::size_t i = 0; i < devices.size() && !first && !device.empty(); ++i)
                if (tw::is_text(tw::field(devices[i], "id"), device)) first = i;
            EXPECT_EQ(store().head_membership().device_position(device), first) << step << ": head device " << device;
        }
    }
};

// One continuous story in which each step starts from the state the last one left, so the order
// matters. It keeps two things apart: whether an account has a member record, and whether it has
// access. Either can be lost without the other.
TEST(MembershipIndex, FollowsEveryRealChange) {
    Community c;
    c.expect_index_matches("start");
    EXPECT_TRUE(tw::standing(c.store(), kAlice).active());
    // Bob's connection is registered already, which does not make him a member.
    EXPECT_FALSE(tw::standing(c.store(), kBob).member());

    EXPECT_TRUE(c.join(kBob, "Bob", "dev-b"));
    c.expect_index_matches("Bob joins");
    EXPECT_TRUE(tw::standing(c.store(), kBob).active());
    // A returning member on a known device writes nothing; a new name does.
    EXPECT_FALSE(c.join(kBob, "Bob", "dev-b"));
    // The device is known, so the new name alone is the reason for this write.
    EXPECT_TRUE(c.join(kBob, "Robert", "dev-b"));
    c.expect_index_matches("Bob renamed");
    // A known device id with another record is still refused.
    const Json changed_device{{"id", kBob},
                              {"name", "Robert"},
                              {"availability", "online"},
                              {"statusText", ""},
                              {"statusExpiresAt", nullptr},
                              {"device", {{"id", "dev-b"}, {"accountId", kBob}, {"publicKey", "other"}}}};
    const auto refused = twtest::commit_staged(c.state().store, tw::prepare_device_save(c.store(), changed_device));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Device identity changed");
    EXPECT_TRUE(c.join(kCarol, "Carol", std::nullopt));
    EXPECT_FALSE(c.join(kCarol, "Carol", std::nullopt));
    // Carol is already a member under this name. What is written here is her first device.
    EXPECT_TRUE(c.join(kCarol, "Carol", "dev-c"));
    c.expect_index_matches("Carol joins, then with a device");

    c.command(kOwner, {{"type", "kickMember"}, {"userId", kAlice}});
    c.expect_index_matches("Alice kicked");
    EXPECT_FALSE(tw::standing(c.store(), kAlice).member());
    // A kick removes the record but not the access: no server password is set and Alice is not
    // banned, so she may come back.
    EXPECT_TRUE(tw::standing(c.store(), kAlice).access);

    c.command(kOwner, {{"type", "banMember"}, {"userId", kBob}, {"reason", "spam"}});
    c.expect_index_matches("Bob banned");
    // A ban takes away both the access and the record, unlike the kick above.
    EXPECT_FALSE(tw::standing(c.store(), kBob).access);
    EXPECT_FALSE(tw::standing(c.store(), kBob).member());
    // Somebody who was not a member can be banned too. This ban is not lifted, so the stranger
    // stays without access up to the end of the test, restart included.
    c.command(kOwner, {{"type", "banMember"}, {"userId", kStranger}});
    c.expect_index_matches("a stranger banned");
    EXPECT_FALSE(tw::standing(c.store(), kStranger).access);
    c.command(kOwner, {{"type", "unbanMember"}, {"userId", kBob}});
    c.expect_index_matches("Bob unbanned");
    // Lifting the ban gives back the access but no member record, which is why Bob has to join
    // again below.
    EXPECT_TRUE(tw::standing(c.store(), kBob).access);
    // His ban ended his connection; he connects again.
    EXPECT_TRUE(c.join(kBob, "Bob", "dev-b"));
    c.connect(kBob);
    c.expect_index_matches("Bob back");

    // The fourth argument is what makes this call change the password: with true the hash is
    // stored, and the empty text further down clears it.
    ASSERT_TRUE(c.settled("password set", tw::commit_server_access(c.state(), kOwner,
                                                                   "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA",
                                                                   c.access_revision(), true, "2026-01-01T00:00:00.000Z"))
                    .has_value());
    c.expect_index_matches("password set");
    // Bob still has his member record, but with a password set that is not enough: he has not been
    // approved.
    EXPECT_FALSE(tw::standing(c.store(), kBob).access);
    EXPECT_TRUE(tw::standing(c.store(), kOwner).access);
    // With false the call leaves the password alone and approves the account named instead.
    ASSERT_TRUE(c.settled("Bob approved", tw::commit_server_access(c.state(), kBob, "", c.access_revision(), false,
                                                                   "2026-01-01T00:00:01.000Z"))
                    .has_value());
    c.expect_index_matches("Bob approved");
    EXPECT_TRUE(tw::standing(c.store(), kBob).active());
    // The invite approves Carol, who is a member already, so she is active without joining again.
    ASSERT_TRUE(c.settled("Carol invited", tw::accept_invite(c.state(), kCarol, Json{{"creatorId", kOwner}})).has_value());
    c.expect_index_matches("Carol invited");
    EXPECT_TRUE(tw::standing(c.store(), kCarol).active());

    c.command(kOwner, {{"type", "offerOwnership"}, {"userId", kBob}});
    // Accepted over Bob's own connection, the one registered again after his ban. From here on Bob
    // makes the changes as owner.
    c.command(kBob, {{"type", "acceptOwnership"}});
    c.expect_index_matches("ownership moved to Bob");
    EXPECT_EQ(tw::str_field(c.document(), "ownerId"), kBob);

    // Carol loses her approval along with her record, so as long as the password stands she has no
    // access either.
    ASSERT_TRUE(c.settled("Carol left", tw::leave_community(c.state(), kCarol)).has_value());
    c.expect_index_matches("Carol left");
    EXPECT_FALSE(tw::standing(c.store(), kCarol).member());
    EXPECT_FALSE(tw::standing(c.store(), kCarol).access);

    ASSERT_TRUE(c.settled("password cleared", tw::commit_server_access(c.state(), kBob, "", c.access_revision(), true,
                                                                       "2026-01-01T00:00:02.000Z"))
                    .has_value());
    c.expect_index_matches("password cleared");
    // Without a password, access is open again to anyone who is not banned, even to Carol, who is
    // no longer a member.
    EXPECT_TRUE(tw::standing(c.store(), kCarol).access);
    // The ban counts with or without a password.
    EXPECT_FALSE(tw::standing(c.store(), kStranger).access);

    // The index is now that of a store just opened, and must give the same answers as the one that
    // followed each change.
    c.restart();
    c.expect_index_matches("restart");
    EXPECT_TRUE(tw::standing(c.store(), kOwner).active());
    EXPECT_TRUE(tw::standing(c.store(), kBob).active());
    EXPECT_FALSE(tw::standing(c.store(), kStranger).access);
}

// Role assignments and deletions, kicks, bans and unbans change the records
// they act on in their places: the lists they leave are shared, and those
// they change keep the ids of every record before the first they moved, so
// that the indexes follow them from there rather than from the start.
TEST(MembershipIndex, CommandsChangeTheListsFromTheRecordsTheyActOn) {
    Community c;
    const std::string role = "00000000-0000-4000-8000-00000000000a";
    {
        // The role is added by editing the document, so that the cases below begin with a role
        // that can be given and deleted. Roles are not one of the long lists, so they are found in
        // the state itself.
        auto prepared = tw::prepare_metadata_edit(c.store(), [&](tw::CommunityDocument& w) -> tw::Result<void> {
            w.state["roles"].push_back(
                Json{{"id", role}, {"name", "Helper"}, {"permissions", Json::array()}, {"color", "#123456"}, {"position", 1}});
            return {};
        });
        ASSERT_TRUE(twtest::commit_staged(c.state().store, std::move(prepared)).has_value());
    }
    // The order of joining fixes the positions that the expected counts below rest on.
    ASSERT_TRUE(c.join(kBob, "Bob", "dev-b"));
    ASSERT_TRUE(c.join(kCarol, "Carol", "dev-c"));
    // Members: the owner, Alice, Bob, Carol.
    constexpr std::size_t kAll = 4;
    using tw::LongList;
    struct Case {
        const char* name;
        Json message;
        // The list changed and how many of its first records keep their ids;
        // the other lists are shared.
        std::vector<std::pair<LongList, std::size_t>> kept;
    };
    // The cases build on each other. The first ban finds an empty list, so 0 ids are kept. Banning
    // Alice keeps the stranger's ban (1) and, as she is second among the members, the owner before
    // her (1). The members are then the owner, Bob and Carol, so kicking Bob keeps 1. The bans are
    // the stranger and Alice, so lifting hers keeps 1.
    const std::vector<Case> cases = {
        {"role given", {{"type", "setRoles"}, {"userId", kBob}, {"roleIds", {role}}}, {{LongList::members, kAll}}},
        {"role deleted", {{"type", "deleteRole"}, {"roleId", role}}, {{LongList::members, kAll}}},
        {"stranger banned", {{"type", "banMember"}, {"userId", kStranger}}, {{LongList::bans, 0}}},
        {"Alice banned", {{"type", "banMember"}, {"userId", kAlice}}, {{LongList::bans, 1}, {LongList::members, 1}}},
        {"Bob kicked", {{"type", "kickMember"}, {"userId", kBob}}, {{LongList::members, 1}}},
        {"Alice unbanned", {{"type", "unbanMember"}, {"userId", kAlice}}, {{LongList::bans, 1}}},
    };
    for (const Case& k : cases) {
        // Kept as a value and not as a reference, since the command is about to replace the head's
        // lists.
        const tw::StateLists before = c.store().head_lists();
        c.command(kOwner, k.message, [&] {
            const tw::StateLists& after = c.store().head_lists();
            // These are the three lists that the membership index answers from.
            for (const LongList list : {LongList::bans, LongList::devices, LongList::members}) {
                const auto changed = std::find_if(k.kept.begin(), k.kept.end(), [&](const auto& e) { return e.first == list; });
                const auto name = tw::kLongStateLists[static_cast<std::size_t>(list)];
                if (changed == k.kept.end()) {
                    // A list that the case does not name must still be shared with the one before.
                    // An equal copy would be followed needlessly.
                    EXPECT_TRUE(after.same(list, before)) << k.name << ": " << name;
                    continue;
                }
                EXPECT_FALSE(after.same(list, before)) << k.name << ": " << name;
                // The count is the place from which an index has to follow the list: the ids
                // before it are where they were.
                EXPECT_EQ(after.kept_from(list, before), changed->second) << k.name << ": " << name;
            }
        });
        c.expect_index_matches(k.name);
    }
    // Bob was kicked, so the head has no record of him, while Alice and the stranger differ just
    // in whether their bans still stand.
    EXPECT_EQ(tw::head_standing(c.store(), kBob).record, nullptr);
    EXPECT_TRUE(tw::standing(c.store(), kAlice).access);
    EXPECT_FALSE(tw::standing(c.store(), kStranger).access);
}

// Random lists of members, devices and bans (repeated ids, records without a
// text id, removals and moves anywhere) staged in chains, written in groups
// cut at random, one of them failing now and then with what was staged on
// it: after every step the head's answers are those of an index built anew
// on the head state, and the committed index's those of one built on the
// committed document.
class RandomStagedChanges {
public:
    // All choices are drawn from this one generator, so a failing seed can be run again with the
    // same steps.
    explicit RandomStagedChanges(unsigned seed) : rng_(seed), store_(dir_.open_ok()) {
        // A committed event for the failing groups to clash with.
        EXPECT_TRUE(twtest::store_event(store_, twtest::make_event("first", "room", 1, "init")));
    }

    // Takes the given number of random steps with a full check after each, then writes and takes
    // what is left and checks once more.
    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            // A pick of 5 that does not stage a clash falls through to writing. Out of 30 steps,
            // on average 15 stage a change, 1 stages a clash, 8 write a group and 6 take up to
            // three decided writes.
            const unsigned pick = below(10);
            if (pick < 5) stage_change();
            else if (pick == 5 && below(3) == 0) stage_clash();
            else if (pick < 8) write_group();
            else take(below(4));
            check("step " + std::to_string(step));
        }
        // Both calls are needed: writing decides the outcome of what is staged, and taking removes
        // it from the queue, which is what ends the loop.
        while (!store_.staged().empty()) {
            write_group();
            take(store_.staged().size());
        }
        check("drained");
        // With nothing staged any more, the head must have come back to the committed state,
        // failed changes included.
        EXPECT_EQ(store_.head_state(), store_.document().state);
        // Makes sure that the run did meet a failing group. Without one, the way back from a
        // dropped change would go untested.
        EXPECT_GT(failed_changes_, 0) << "no change failed with a clash";
        // The same for success: at least one change must have been written durably.
        EXPECT_GT(std::count_if(staged_changes_.begin(), staged_changes_.end(),
                                [](const auto& write) { return write->outcome.load() == tw::StagedWrite::durable; }),
                  0);
    }

private:
    // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap round to the largest unsigned value,
    // so callers check for empty lists first.
    unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

    // Ten times in twelve this gives one of nine ids, id-0 to id-8, so that repeated ids are
    // common in the lists.
    Json id_value() {
        switch (below(12)) {
            case 0: return "";
            case 1: return 7;  // not a text: nobody's
            default: return "id-" + std::to_string(below(9));
        }
    }

    // Changes the list as plain JSON in one of five ways, two of them touching its middle. The key
    // is the one under which this list keeps its ids.
    void mutate(Json& list, const char* key) {
        // The list may not be an array yet, and the changes below need one.
        if (!list.is_array()) list = Json::array();
        const std::size_t size = list.size();
        switch (below(6)) {
            // Appending has two of the six chances and inserting a third, against one for removal,
            // so the lists tend to grow.
            case 0:
            case 1: list.push_back(Json{{key, id_value()}}); break;
            case 2:
                if (size > 0) list.erase(list.begin() + below(size));
                break;
            // One more place than there are records, so that a record can also be inserted at the
            // very end, and into an empty list.
            case 3: list.insert(list.begin() + below(size + 1), Json{{key, id_value()}}); break;
            case 4:
                // The two places may turn out to be the same, in which case nothing moves.
                if (size > 1) std::swap(list[below(size)], list[below(size)]);
                break;
            default:
                if (size > 0) list[below(size)][key] = id_value();
        }
    }

    // Prepares one change on top of whatever is already staged and adds it to the chain, without
    // writing it.
    void stage_change() {
        auto prepared = tw::prepare_metadata_edit(store_, [this](tw::CommunityDocument& working) -> tw::Result<void> {
            // One to three edits go into a single change, perhaps to the same list, so the index
            // must follow them together.
            for (unsigned n = below(3) + 1; n > 0; --n) {
                constexpr tw::LongList kIdLists[] = {tw::LongList::bans, tw::LongList::devices,
                                                     tw::LongList::members};
                const auto list = kIdLists[below(3)];
                const char* key = list == tw::LongList::bans ? "userId" : "id";
                // Appends, removals and replacements in place are followed
                // from the first record they may have moved, the rest from
                // the start.
                switch (below(4)) {
                    case 0: mutate(*working.lists.edit_whole(list), key); break;
                    case 1: working.lists.append(list, Json{{key, id_value()}}); break;
                    case 2:
                        if (const auto size = working.lists.items(list).size(); size > 0)
                            working.lists.erase(list, below(static_cast<unsigned>(size)));
                        break;
                    default:
                        if (const auto size = working.lists.items(list).size(); size > 0) {
                            const std::size_t at = below(static_cast<unsigned>(size));
                            // Half of the time the new record keeps the old one's id, so that the
                            // index must stay as it is. Otherwise the id changes in place.
                            Json record{{key, below(2) == 0 ? tw::field(working.lists.items(list)[at], key) : id_value()}};
                            working.lists.replace(list, at, std::move(record));
                        }
                }
            }
            // The edits above may do nothing, as with an empty list or a swap of a record with
            // itself. A new name each time makes sure that there is a change to stage.
            working.state["name"] = "change " + std::to_string(++changes_);
            return {};
        });
        // Two things can be missing: the result itself when the edit failed, or the change inside
        // it when nothing differed.
        ASSERT_TRUE(prepared && *prepared) << (prepared ? "nothing changed" : prepared.error().message);
        auto write = std::make_shared<tw::StagedWrite>(std::move(*prepared));
        store_.stage(write);
        // The write is also kept here, so that its outcome can be read at the end of the run,
        // after the store has let go of it.
        staged_changes_.push_back(write);
    }

    // Each clash has an id of its own but takes sequence 1 in "room", which the event stored by
    // the constructor already has. The database refuses it, and its group fails.
    void stage_clash() {
        store_.stage(std::make_shared<tw::StagedWrite>(
            twtest::make_event("clash-" + std::to_string(++clashes_), "room", 1), false));
    }

    void write_group() {
        // Claims what is staged and not yet claimed, if there is any. The groups are therefore cut
        // wherever the random steps happen to call this.
        if (auto group = store_.claim_staged(); !group.empty()) tw::write_staged_group(store_, group);
    }

    // Takes at most this many decided writes, and fewer when the next one is still undecided or
    // none is left.
    void take(std::size_t count) {
        for (; count > 0; --count) {
            const auto taken = store_.take_decided();
            if (!taken) return;
            // A clash is an event and carries no change. Skipping it means that the count below is
            // of changes that failed along with it.
            if (!taken->change) continue;
            if (taken->outcome.load() == tw::StagedWrite::failed) ++failed_changes_;
        }
    }

    // Both indexes that the store keeps up step by step are compared with ones built from scratch
    // on the same state.
    void check(const std::string& step) {
        expect_same(tw::MembershipIndex(store_.head_whole_state()), store_.head_membership(), step + ", head");
        expect_same(tw::MembershipIndex(tw::StateRef(store_.document())), store_.membership(), step + ", committed");
    }

    // Compares answers, not inner structure: each id is looked up as a ban, a member and a device
    // in both indexes.
    static void expect_same(const tw::MembershipIndex& expected, tw::MembershipView index, const std::string& step) {
        std::vector<std::string> ids{""};
        // Runs to id-9, one further than id_value() goes, so that an id found in no list is asked
        // for as well.
        for (int n = 0; n < 10; ++n) ids.push_back("id-" + std::to_string(n));
        for (const std::string& id : ids) {
            EXPECT_EQ(index.banned(id), expected.banned(id)) << step << ": ban of '" << id << "'";
            EXPECT_EQ(index.member_position(id), expected.member_position(id)) << step << ": member '" << id << "'";
            EXPECT_EQ(index.device_position(id), expected.device_position(id)) << step << ": device '" << id << "'";
        }
    }

    std::mt19937 rng_;
    twtest::StoreDir dir_;
    // Opened in dir_, so it must be declared after it: it is then built later and destroyed
    // earlier.
    tw::Store store_;
    int changes_ = 0;
    int clashes_ = 0;
    // Counts the failed changes that take() has seen. Those still in the queue are not included,
    // so run() reads it after draining.
    int failed_changes_ = 0;
    std::vector<std::shared_ptr<tw::StagedWrite>> staged_changes_;
};

TEST(MembershipIndex, TheHeadAnswersAsAnIndexOfTheHeadStateThroughRandomStagedChanges) {
    // The seeds are fixed, so each run of the test makes the same choices, and each seed starts
    // with a new store.
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomStagedChanges(seed).run(400);
    }
}

}  // namespace
