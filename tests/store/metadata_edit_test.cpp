#include "store/metadata_edit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "community/domain.hpp"
#include "store/state_texts.hpp"
#include "store_fixture.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::CommunityDocument;
using tw::Json;

// The edit made on the store's head, staged, written and taken as the
// server's writer does.
tw::Result<bool> apply(tw::Store& store, const tw::MetadataChange& edit) {
    return twtest::commit_staged(store, tw::prepare_metadata_edit(store, edit));
}

// A store whose document holds two events and two audit entries, so every
// case can see that events survive and that the audit log is its own.
struct Fixture {
    twtest::StoreDir dir;
    tw::Store store = dir.open_ok();

    Fixture() {
        CommunityDocument next = store.document();
        next.lists.append(tw::LongList::rooms, Json{{"id", "room-1"}, {"name", "general"}});
        next.events.push_back(twtest::make_event("e1", "room-1", 1));
        next.events.push_back(twtest::make_event("e2", "room-1", 2));
        next.audit.push_back(twtest::audit_entry(0));
        next.audit.push_back(twtest::audit_entry(1));
        if (auto committed = tw::commit_change(store, std::move(next)); !committed || !*committed)
            throw std::runtime_error("fixture commit failed");
    }

    CommunityDocument reload() {
        auto document = tw::load_state_read_only(dir.base(), twtest::test_key());
        if (!document) throw std::runtime_error(document.error().message);
        return std::move(*document);
    }
};

TEST(MetadataEdit, RefusedEditsLeaveTheDocumentAndTheFileAlone) {
    struct Case {
        const char* name;
        tw::MetadataChange edit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"the edit's own failure",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.state["name"] = "changed first";
             return tw::fail("No permission");
         },
         "No permission"},
        {"events through the state",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.state["events"] = Json::array();
             return {};
         },
         "Metadata edits cannot change history"},
        {"events through the list",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.events.push_back(twtest::make_event("e3", "room-1", 3));
             return {};
         },
         "Metadata edits cannot change history"},
        {"a state that is no object",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.state = Json::array();
             return {};
         },
         "Metadata edits cannot change history"},
        {"an audit log inside the state",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.state["audit"] = "not a log";
             return {};
         },
         "Invalid audit log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const CommunityDocument before = f.store.document();
        auto result = apply(f.store, c.edit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_TRUE(f.store.document() == before);
        EXPECT_TRUE(f.reload() == before);
    }
}

TEST(MetadataEdit, AnEditThatChangesNothingWritesNothing) {
    Fixture f;
    const auto audit_rows = f.dir.ordinals("audit");
    // Rewritten to equal values: compared by value, so still no change.
    auto result = apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        w.state["name"] = std::string(w.state["name"]);
        w.audit = tw::JsonList(w.audit.to_json());
        return {};
    });
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(f.dir.ordinals("audit"), audit_rows);

    // 1.0 is not 1: a number of another kind is a change.
    ASSERT_TRUE(apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        w.state["channelLayoutRevision"] = 1.0;
        return {};
    }));
    auto kind = apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        w.state["channelLayoutRevision"] = 1;
        return {};
    });
    ASSERT_TRUE(kind);
    EXPECT_TRUE(*kind);
}

TEST(MetadataEdit, AChangeIsPersistedInstalledAndKeepsTheEvents) {
    Fixture f;
    auto result = apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        // The working copy has no events to see.
        if (!w.events.empty()) return tw::fail("events visible");
        w.state["name"] = "Renamed";
        w.audit.push_back(twtest::audit_entry(2));
        return {};
    });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result);
    EXPECT_EQ(f.store.document().state["name"], "Renamed");
    EXPECT_EQ(f.store.document().events.size(), 2u);
    EXPECT_EQ(f.store.document().audit.size(), 3u);
    ASSERT_NE(tw::event_by_id(f.store, "e2"), nullptr);
    EXPECT_TRUE(f.reload() == f.store.document());
}

// Answers kept about rights (who may view a room, who may stay in a call)
// outlive a change only when nothing they are judged by changed: a room's
// name or a read position, not its overrides, type or existence, nor roles,
// members, bans, access or the owner.
TEST(MetadataEdit, TheRightsVersionMovesOnlyWithWhatRightsAreJudgedBy) {
    struct Case {
        const char* name;
        tw::MetadataChange edit;
        bool moves;
    };
    auto edit = [](std::function<void(Json&)> change) -> tw::MetadataChange {
        return [change](CommunityDocument& w) -> tw::Result<void> {
            twtest::edit_whole(w, change);
            return {};
        };
    };
    const std::vector<Case> cases = {
        {"a room renamed", edit([](Json& s) { s["rooms"][0]["name"] = "renamed"; }), false},
        {"a read position", edit([](Json& s) { s["activityReads"] = {{"m", {{"room-1", "e2"}}}}; }), false},
        {"the community renamed", edit([](Json& s) { s["name"] = "Elsewhere"; }), false},
        {"a room's overrides",
         edit([](Json& s) {
             s["rooms"][0]["overwrites"] = Json::array({{{"type", "role"}, {"targetId", "r"}, {"deny", {"viewChannel"}}}});
         }),
         true},
        {"a room's type", edit([](Json& s) { s["rooms"][0]["type"] = "call"; }), true},
        {"a room added", edit([](Json& s) { s["rooms"].push_back({{"id", "room-2"}, {"name", "more"}}); }), true},
        {"a room's name and overrides",
         edit([](Json& s) {
             s["rooms"][0]["name"] = "again";
             s["rooms"][0]["overwrites"] = Json::array();
         }),
         true},
        {"roles", edit([](Json& s) { s["roles"] = Json::array({{{"id", "r"}, {"permissions", {"viewChannel"}}}}); }), true},
        {"members", edit([](Json& s) { s["members"].push_back({{"id", "m"}, {"roleIds", Json::array()}}); }), true},
        {"bans", edit([](Json& s) { s["bans"].push_back({{"userId", "m"}}); }), true},
        {"devices", edit([](Json& s) { s["devices"] = Json::array({{{"id", "d"}, {"accountId", "m"}}}); }), true},
        {"access", edit([](Json& s) { s["access"] = {{"passwordHash", "h"}}; }), true},
        {"the owner", edit([](Json& s) { s["ownerId"] = "m"; }), true},
        {"categories", edit([](Json& s) { s["categories"] = Json::array({{{"id", "c"}}}); }), true},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto before = f.store.rights_version();
        auto applied = apply(f.store, c.edit);
        ASSERT_TRUE(applied.has_value() && *applied) << c.name;
        EXPECT_EQ(f.store.rights_version() != before, c.moves) << c.name;
    }
}

TEST(MetadataEdit, TheAuditLogIsTrimmedToItsNewestEntries) {
    Fixture f;
    const std::size_t added = tw::kMaxAuditEntries;
    ASSERT_TRUE(apply(f.store, [&](CommunityDocument& w) -> tw::Result<void> {
        for (std::size_t i = 0; i < added; ++i) w.audit.push_back(twtest::audit_entry(static_cast<int>(100 + i)));
        return {};
    }));
    const auto& audit = f.store.document().audit;
    ASSERT_EQ(audit.size(), tw::kMaxAuditEntries);
    EXPECT_EQ(audit.back(), twtest::audit_entry(static_cast<int>(100 + added - 1)));
    EXPECT_EQ(f.reload().audit.size(), tw::kMaxAuditEntries);
}

TEST(MetadataEdit, AFailedWriteLeavesTheDocumentAsItWas) {
    Fixture f;
    const CommunityDocument before = f.store.document();
    ASSERT_TRUE(f.store.close());
    auto result = apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        w.state["name"] = "Renamed";
        return {};
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(f.store.document() == before);
}

// A change that leaves a long list ("bans", "devices", "members") alone
// shares the text of the list with the state it was made on, and the
// membership index does not look at the list again. Whatever path changed a
// list (a staged edit in place, a whole new list, a key removed, the state
// row rewritten before serving, a committed change), every written state
// must hold its own lists, and the index must answer for them.
TEST(MetadataEdit, EveryWrittenStateHoldsItsOwnLongLists) {
    Fixture f;
    const auto member = [](const std::string& id, const std::string& name) {
        return Json{{"id", id}, {"name", name}};
    };
    using Edit = std::function<void(Json&)>;
    enum class Path { staged, state_row, commit };
    struct Step {
        Path path;
        // Staged together and written as one group.
        std::vector<Edit> edits;
    };
    const std::vector<Step> steps = {
        {Path::staged,
         {[&](Json& s) {
             s["members"] = Json::array({member("m1", "Ann"), member("m2", "Bo")});
             s["bans"] = Json::array();
             s["devices"] = Json::array({Json{{"id", "d1"}}});
         }}},
        {Path::staged, {[](Json& s) { s["name"] = "A"; }}},
        {Path::staged,
         {[](Json& s) { s["name"] = "B"; },
          [](Json& s) { s["members"][0]["name"] = "Caf\u00e9 \"Ann\""; },
          [](Json& s) { s["name"] = "C"; }}},
        {Path::staged,
         {[](Json& s) { s["bans"].push_back(Json{{"userId", "m9"}}); },
          [](Json& s) { s["topic"] = 1.5; },
          [](Json& s) { s["members"].push_back(Json{{"id", "m3"}}); }}},
        {Path::staged, {[](Json& s) { s.erase("devices"); }, [](Json& s) { s["name"] = "D"; }}},
        {Path::state_row, {[](Json& s) { s["members"][1]["name"] = "Row"; }}},
        {Path::staged, {[](Json& s) { s["name"] = "E"; }}},
        {Path::commit, {[](Json& s) { s["bans"] = Json::array(); }}},
        {Path::staged, {[](Json& s) { s["name"] = "F"; }, [](Json& s) { s["devices"] = Json::array({Json{{"id", "d2"}}}); }}},
        // Rewritten to an equal list: still the head's text.
        {Path::staged, {[](Json& s) {
             s["members"] = Json(s["members"]);
             s["name"] = "G";
         }}},
    };
    Json expected = f.store.document().state_json();
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        for (const Edit& edit : step.edits) {
            edit(expected);
            if (step.path == Path::state_row) {
                ASSERT_TRUE(twtest::commit_state(f.store, [&](Json& s) -> tw::Result<void> {
                    edit(s);
                    return {};
                }));
            } else if (step.path == Path::commit) {
                CommunityDocument next = f.store.document();
                twtest::edit_whole(next, edit);
                ASSERT_TRUE(tw::commit_change(f.store, std::move(next)));
            } else {
                auto prepared = tw::prepare_metadata_edit(f.store, [&](CommunityDocument& w) -> tw::Result<void> {
                    twtest::edit_whole(w, edit);
                    return {};
                });
                ASSERT_TRUE(prepared && *prepared) << "step " << n;
                f.store.stage(std::make_shared<tw::StagedWrite>(std::move(*prepared)));
                const tw::MembershipIndex head(f.store.head_whole_state());
                for (const char* id : {"m1", "m2", "m3", "m9"}) {
                    EXPECT_EQ(f.store.head_membership().banned(id), head.banned(id)) << "step " << n << " " << id;
                    EXPECT_EQ(f.store.head_membership().member_position(id), head.member_position(id))
                        << "step " << n << " " << id;
                }
            }
        }
        for (const auto& write : twtest::write_all_staged(f.store))
            ASSERT_EQ(write->outcome.load(), tw::StagedWrite::durable) << "step " << n;
        EXPECT_TRUE(tw::json_strict_equal(f.store.document().state_json(), expected)) << "step " << n;
        EXPECT_TRUE(tw::json_strict_equal(f.reload().state_json(), expected)) << "step " << n;
        // The index answers as one built afresh on the state.
        const tw::MembershipIndex fresh{tw::StateRef(expected)};
        for (const char* id : {"m1", "m2", "m3", "m9"}) {
            EXPECT_EQ(f.store.membership().banned(id), fresh.banned(id)) << "step " << n << " " << id;
            EXPECT_EQ(f.store.membership().member_position(id), fresh.member_position(id)) << "step " << n << " " << id;
        }
        for (const char* id : {"d1", "d2"})
            EXPECT_EQ(f.store.membership().device_position(id), fresh.device_position(id)) << "step " << n << " " << id;
    }
}

// The long lists are held beside the state and shared by every version in
// which they stay the same: a change that leaves them alone holds the very
// values of the state it was made on, one that edits a list holds a copy of
// its own while the state it was made on keeps the old one, and a list
// edited back to an equal value is shared again.
TEST(MetadataEdit, AChangeSharesTheListsItLeavesAlone) {
    Fixture f;
    ASSERT_TRUE(apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        w.state["members"] = Json::array({Json{{"id", "m1"}, {"name", "Ann"}}, Json{{"id", "m2"}, {"name", "Bo"}}});
        w.state["bans"] = Json::array({Json{{"userId", "m9"}}});
        return {};
    }));
    ASSERT_FALSE(f.store.document().state.contains("members"));
    const tw::StateLists before = f.store.document().lists;
    struct Case {
        const char* name;
        tw::MetadataChange edit;
        bool members_shared;
    } cases[] = {
        {"a rename", [](CommunityDocument& w) -> tw::Result<void> {
             w.state["name"] = "renamed";
             return {};
         }, true},
        {"a member renamed", [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_whole(tw::LongList::members)[1]["name"] = "Cy";
             return {};
         }, false},
        {"a member renamed to the same name", [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_whole(tw::LongList::members)[1]["name"] = "Bo";
             w.state["name"] = "again";
             return {};
         }, true},
    };
    for (const Case& c : cases) {
        auto prepared = tw::prepare_metadata_edit(f.store, c.edit);
        ASSERT_TRUE(prepared && *prepared) << c.name;
        const tw::DocumentChange& change = **prepared;
        EXPECT_EQ(change.lists.same(tw::LongList::members, before), c.members_shared) << c.name;
        EXPECT_TRUE(change.lists.same(tw::LongList::bans, before)) << c.name;
        EXPECT_TRUE(change.lists.same(tw::LongList::devices, before)) << c.name;
        EXPECT_EQ(change.list_texts.same(static_cast<std::size_t>(tw::LongList::members), f.store.head_list_texts()), c.members_shared) << c.name;
        // The state it was made on is as it was.
        EXPECT_EQ(f.store.document().lists.items(tw::LongList::members)[1]["name"], "Bo") << c.name;
    }
    // Written and read back whole, the lists in their places.
    auto renamed = tw::prepare_metadata_edit(f.store, cases[1].edit);
    ASSERT_TRUE(twtest::commit_staged(f.store, std::move(renamed)));
    const Json whole = f.reload().state_json();
    EXPECT_EQ(whole["members"][1]["name"], "Cy");
    EXPECT_EQ(whole["bans"], Json::array({Json{{"userId", "m9"}}}));
    EXPECT_TRUE(f.reload() == f.store.document());
}

TEST(MetadataEdit, RoomsAndReadPositionsAreSharedUntilAChangeTouchesThem) {
    struct Case {
        const char* name;
        tw::MetadataChange edit;
        bool rooms_shared;
        bool reads_shared;
        bool rights_move;
    };
    const std::vector<Case> cases = {
        {"a rename",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.state["name"] = "renamed";
             return {};
         },
         true, true, false},
        {"a read position",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_whole(tw::LongList::activity_reads)["m"]["room-1"] = Json{{"generation", "e1"}, {"sequence", 2}};
             return {};
         },
         true, false, false},
        {"a ban",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.append(tw::LongList::bans, Json{{"userId", "m9"}});
             return {};
         },
         true, true, true},
        {"a room's overrides",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_item(tw::LongList::rooms, 0)["overwrites"] = Json::array({{{"type", "role"}, {"targetId", "r"}, {"deny", {"viewChannel"}}}});
             return {};
         },
         false, true, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        const tw::StateLists before = f.store.head_lists();
        auto prepared = tw::prepare_metadata_edit(f.store, c.edit);
        ASSERT_TRUE(prepared && *prepared) << c.name;
        const tw::DocumentChange& change = **prepared;
        EXPECT_EQ(change.lists.same(tw::LongList::rooms, before), c.rooms_shared) << c.name;
        EXPECT_EQ(change.lists.same(tw::LongList::activity_reads, before), c.reads_shared) << c.name;
        EXPECT_EQ(change.rights_changed, c.rights_move) << c.name;
        EXPECT_FALSE(change.state.contains("rooms")) << c.name;
        // Written, installed and read back: the row holds the change.
        const Json expected = [&] {
            CommunityDocument whole;
            whole.state = change.state;
            whole.lists = change.lists;
            return whole.state_json();
        }();
        ASSERT_TRUE(twtest::commit_staged(f.store, std::move(prepared))) << c.name;
        EXPECT_TRUE(tw::json_strict_equal(f.reload().state_json(), expected)) << c.name;
        EXPECT_TRUE(f.reload() == f.store.document()) << c.name;
    }
}

// A held list is shared item by item: an edit copies the items it changes
// and no other, whichever way it reaches them, and leaves the head's items
// as they were.
TEST(MetadataEdit, AnEditCopiesOnlyTheItemsItChanges) {
    Fixture f;
    ASSERT_TRUE(apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        w.lists.set(tw::LongList::rooms, Json::array({Json{{"id", "room-1"}, {"name", "general"}},
                                                      Json{{"id", "room-2"}, {"name", "music"}},
                                                      Json{{"id", "room-3"}, {"name", "games"}}}));
        w.lists.set(tw::LongList::members, Json::array({Json{{"id", "m1"}, {"name", "Ann"}},
                                                        Json{{"id", "m2"}, {"name", "Bo"}},
                                                        Json{{"id", "m3"}, {"name", "Cy"}}}));
        return {};
    }));
    struct Case {
        const char* name;
        tw::MetadataChange edit;
        tw::LongList list;
        std::vector<std::string> copied;  // ids of the items the change holds apart
        std::vector<std::string> ids;     // the list's ids after it
    };
    const auto by_id = [](const char* id) {
        return [id](const Json& item) { return tw::id_of(item) == id; };
    };
    const std::vector<Case> cases = {
        {"a room renamed",
         [](CommunityDocument& w) -> tw::Result<void> {
             auto rooms = tw::rooms_mut(w);
             if (!rooms) return tw::fail(std::move(rooms.error()));
             (*rooms->find("room-2"))["name"] = "jazz";
             return {};
         },
         tw::LongList::rooms, {"room-2"}, {"room-1", "room-2", "room-3"}},
        {"a room added",
         [](CommunityDocument& w) -> tw::Result<void> {
             auto rooms = tw::rooms_mut(w);
             if (!rooms) return tw::fail(std::move(rooms.error()));
             rooms->push_back(Json{{"id", "room-4"}, {"name", "new"}});
             return {};
         },
         tw::LongList::rooms, {"room-4"}, {"room-1", "room-2", "room-3", "room-4"}},
        {"the rooms picked changed",
         [&](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_items_if(tw::LongList::rooms, by_id("room-3"), [](Json& room) { room["nsfw"] = true; });
             return {};
         },
         tw::LongList::rooms, {"room-3"}, {"room-1", "room-2", "room-3", "room-4"}},
        {"a member replaced",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.replace(tw::LongList::members, 0, Json{{"id", "m1"}, {"name", "Anna"}});
             return {};
         },
         tw::LongList::members, {"m1"}, {"m1", "m2", "m3"}},
        {"a member removed",
         [&](CommunityDocument& w) -> tw::Result<void> {
             w.lists.erase_items_if(tw::LongList::members, by_id("m2"));
             return {};
         },
         tw::LongList::members, {}, {"m1", "m3"}},
    };
    // Each case is committed before the next.
    for (const Case& c : cases) {
        const tw::StateLists head = f.store.head_lists();
        const Json head_whole = head.to_json(c.list);
        auto prepared = tw::prepare_metadata_edit(f.store, c.edit);
        ASSERT_TRUE(prepared && *prepared) << c.name;
        const tw::StateLists& next = (**prepared).lists;
        std::vector<std::string> ids, copied;
        for (std::size_t i = 0; i < next.items(c.list).size(); ++i) {
            const auto& item = next.item(c.list, i);
            ids.emplace_back(tw::id_of(*item));
            const auto in_head = head.find_item(c.list, [&](const Json& h) { return &h == item.get(); });
            if (!in_head) copied.emplace_back(tw::id_of(*item));
        }
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(copied, c.copied) << c.name;
        // The other list is the head's own, and the head is as it was.
        const auto other = c.list == tw::LongList::rooms ? tw::LongList::members : tw::LongList::rooms;
        EXPECT_TRUE(next.same(other, head)) << c.name;
        EXPECT_TRUE(tw::json_strict_equal(f.store.head_lists().to_json(c.list), head_whole)) << c.name;
        // Written and read back, the row holds the list as the change holds it.
        const Json expected = next.to_json(c.list);
        ASSERT_TRUE(twtest::commit_staged(f.store, std::move(prepared))) << c.name;
        EXPECT_TRUE(tw::json_strict_equal(f.reload().lists.to_json(c.list), expected)) << c.name;
    }
}

TEST(MetadataEdit, AChangeOfOneRecordSharesEveryOtherRecord) {
    Fixture f;
    // Many upload records and a few webhooks, committed; the head's row text
    // is made, as the committed state's is once written.
    ASSERT_TRUE(apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        for (int i = 0; i < 300; ++i)
            w.lists.set_entry(tw::LongList::files, "up-" + std::to_string(1000 + i),
                              Json{{"room", "room-1"}, {"owner", "m1"}, {"size", i}, {"next", 0u}, {"complete", false}});
        for (const char* id : {"hook-a", "hook-b", "hook-c"})
            w.lists.set_entry(tw::LongList::webhooks, id, Json{{"roomId", "room-1"}, {"name", id}, {"revision", 1}});
        for (const char* id : {"m1", "m2", "m3"})
            w.lists.set_entry(tw::LongList::activity_reads, id,
                              Json{{"room-1", {{"generation", "g1"}, {"sequence", 1}}}});
        return {};
    }));
    struct Case {
        const char* name;
        tw::MetadataChange edit;
        tw::LongList part;
        std::vector<std::string> copied;  // keys of the members the change holds apart
        std::size_t size;                 // the part's members after it
    };
    const std::vector<Case> cases = {
        {"an upload's chunks recorded",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_entry(tw::LongList::files, "up-1150")["next"] = 4u;
             return {};
         },
         tw::LongList::files, {"up-1150"}, 300},
        {"an upload created first in key order",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.set_entry(tw::LongList::files, "up-0999", Json{{"room", "room-1"}, {"size", 1}});
             return {};
         },
         tw::LongList::files, {"up-0999"}, 301},
        {"an upload cancelled",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.erase_entry(tw::LongList::files, "up-1001");
             return {};
         },
         tw::LongList::files, {}, 300},
        {"the uploads of a removed room marked",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_entries_if(
                 tw::LongList::files, [](const Json& r) { return tw::field(r, "size") == 7 || tw::field(r, "size") == 9; },
                 [](Json& r) { r["orphaned"] = true; });
             return {};
         },
         tw::LongList::files, {"up-1007", "up-1009"}, 300},
        {"a webhook saved again",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.set_entry(tw::LongList::webhooks, "hook-b", Json{{"roomId", "room-1"}, {"revision", 2}});
             return {};
         },
         tw::LongList::webhooks, {"hook-b"}, 3},
        {"a webhook deleted",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.erase_entry(tw::LongList::webhooks, "hook-a");
             return {};
         },
         tw::LongList::webhooks, {}, 2},
        {"a member's read position moved",
         [](CommunityDocument& w) -> tw::Result<void> {
             w.lists.edit_entry(tw::LongList::activity_reads, "m2")["room-1"]["sequence"] = 2;
             return {};
         },
         tw::LongList::activity_reads, {"m2"}, 3},
    };
    // Each case is committed before the next.
    for (const Case& c : cases) {
        const tw::StateLists head = f.store.head_lists();
        std::string head_text;
        tw::state_compact_append(f.store.head_state(), head, f.store.head_list_texts(), head_text);
        auto prepared = tw::prepare_metadata_edit(f.store, c.edit);
        ASSERT_TRUE(prepared && *prepared) << c.name;
        const tw::DocumentChange& change = **prepared;
        const tw::StateLists& next = change.lists;
        std::vector<std::string> copied;
        std::size_t size = 0;
        for (const auto& [key, value] : next.entries(c.part)) {
            ++size;
            if (head.entry(c.part, key) != &value) copied.emplace_back(key);
        }
        EXPECT_EQ(copied, c.copied) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_TRUE(change.state_changed) << c.name;
        // Every other part is the head's own.
        for (std::size_t i = 0; i < tw::kLongStateLists.size(); ++i) {
            const auto part = static_cast<tw::LongList>(i);
            EXPECT_TRUE(part == c.part || next.same(part, head)) << c.name << " " << tw::kLongStateLists[i];
        }
        // The row text made from the head's texts is the one written from
        // scratch, and the head's text is as it was.
        std::string cached;
        tw::state_compact_append(change.state, next, change.list_texts, cached);
        Json whole = change.state;
        next.put_into(whole);
        EXPECT_EQ(cached, tw::json_compact(whole)) << c.name;
        std::string head_again;
        tw::state_compact_append(f.store.head_state(), head, f.store.head_list_texts(), head_again);
        EXPECT_EQ(head_again, head_text) << c.name;
        // Written and read back, the row holds the part as the change holds it.
        const Json expected = next.to_json(c.part);
        ASSERT_TRUE(twtest::commit_staged(f.store, std::move(prepared))) << c.name;
        EXPECT_TRUE(tw::json_strict_equal(f.reload().lists.to_json(c.part), expected)) << c.name;
    }
}

TEST(MetadataEdit, AHeldPartWrittenAsAKeyOfTheStateIsRefused) {
    // Such a write would replace the whole part with what the edit meant as
    // a change of it: one room for every room.
    for (const char* key : {"rooms", "activityReads", "files", "webhooks"}) {
        Fixture f;
        const Json before = f.store.document().state_json();
        auto applied = apply(f.store, [key](CommunityDocument& w) -> tw::Result<void> {
            w.state[key].push_back(Json{{"id", "room-2"}});
            return {};
        });
        ASSERT_FALSE(applied) << key;
        EXPECT_EQ(applied.error().message, std::string("Invalid state: ") + key);
        EXPECT_TRUE(tw::json_strict_equal(f.reload().state_json(), before, true)) << key;
    }
}

TEST(MetadataEdit, AChangeMadeOnTheCommittedStateIsTheHeadsOnlyWhileThatStateIsTheHead) {
    Fixture f;
    ASSERT_TRUE(apply(f.store, [](CommunityDocument& w) -> tw::Result<void> {
        w.state["members"] = Json::array({Json{{"id", "m1"}, {"name", "Ann"}}});
        w.state["bans"] = Json::array({Json{{"userId", "m9"}}});
        return {};
    }));
    const auto rename = [](const char* name) {
        return [name](CommunityDocument& w) -> tw::Result<void> {
            w.state["name"] = name;
            return {};
        };
    };
    const auto rename_member = [](CommunityDocument& w) -> tw::Result<void> {
        w.lists.edit_whole(tw::LongList::members)[0]["name"] = "Bo";
        return {};
    };
    const tw::CommittedState base = f.store.committed_state();
    const Json before = Json(*base.state);
    ASSERT_TRUE(f.store.head_is(base));

    // The same change as the one made on the head, sharing the texts of the
    // lists it left and of no other.
    for (const tw::MetadataChange& edit : std::vector<tw::MetadataChange>{rename("X"), rename_member}) {
        auto ahead = tw::prepare_metadata_edit(base, edit);
        auto locked = tw::prepare_metadata_edit(f.store, edit);
        ASSERT_TRUE(ahead && *ahead && locked && *locked);
        EXPECT_TRUE(tw::json_strict_equal((*ahead)->state, (*locked)->state));
        EXPECT_TRUE((*ahead)->lists == (*locked)->lists);
        EXPECT_EQ((*ahead)->state_changed, (*locked)->state_changed);
        EXPECT_TRUE((*ahead)->audit == (*locked)->audit);
        for (std::size_t i = 0; i < tw::kLongStateLists.size(); ++i)
            EXPECT_EQ((*ahead)->list_texts.same(i, base.list_texts), (*locked)->list_texts.same(i, base.list_texts))
                << tw::kLongStateLists[i];
        // The member's rename is in the change, not in the state it was
        // made on, nor in the head.
        EXPECT_TRUE(tw::json_strict_equal(Json(*base.state), before));
        EXPECT_TRUE(tw::json_strict_equal(f.store.head_state(), before));
        EXPECT_EQ(base.lists.items(tw::LongList::members)[0]["name"], "Ann");
        EXPECT_EQ(f.store.head_lists().items(tw::LongList::members)[0]["name"], "Ann");
    }
    auto member_renamed = tw::prepare_metadata_edit(base, rename_member);
    ASSERT_TRUE(member_renamed && *member_renamed);
    EXPECT_FALSE((*member_renamed)->list_texts.same(static_cast<std::size_t>(tw::LongList::members), base.list_texts));
    EXPECT_TRUE((*member_renamed)->list_texts.same(static_cast<std::size_t>(tw::LongList::bans), base.list_texts));

    // Another change staged first: the head is no longer that state.
    auto staged = tw::prepare_metadata_edit(f.store, rename("Y"));
    ASSERT_TRUE(staged && *staged);
    f.store.stage(std::make_shared<tw::StagedWrite>(std::move(*staged)));
    EXPECT_FALSE(f.store.head_is(base));
    for (const auto& write : twtest::write_all_staged(f.store))
        ASSERT_EQ(write->outcome.load(), tw::StagedWrite::durable);
    EXPECT_FALSE(f.store.head_is(base));
    EXPECT_TRUE(f.store.head_is(f.store.committed_state()));
    EXPECT_EQ(tw::str_field(f.store.document().state, "name"), "Y");
    // What a reader held stays as it was through the install.
    EXPECT_TRUE(tw::json_strict_equal(Json(*base.state), before));

    // The change made ahead on the committed state, staged while it is the
    // head, is written as made.
    const tw::CommittedState now = f.store.committed_state();
    auto ahead = tw::prepare_metadata_edit(now, rename_member);
    ASSERT_TRUE(ahead && *ahead && f.store.head_is(now));
    ASSERT_TRUE(twtest::commit_staged(f.store, std::move(ahead)));
    EXPECT_EQ(f.store.document().lists.items(tw::LongList::members)[0]["name"], "Bo");
    EXPECT_EQ(f.reload().lists.items(tw::LongList::members)[0]["name"], "Bo");
    EXPECT_EQ(f.store.membership().member_position("m1"), 0u);
    EXPECT_EQ(tw::str_field(now.lists.items(tw::LongList::members)[0], "name"), "Ann");
}

// The head shelf gives the staged head, changes not yet durable included,
// so a change made ahead of the lock counts on them as one made under it
// does; the committed shelf never shows them. The value names the head
// until another change is staged, through its change's install, and keeps
// its state through a failure that drops that change.
TEST(MetadataEdit, AChangeMadeAheadOnTheStagedHeadCountsOnTheChangesStagedBeforeIt) {
    Fixture f;
    const auto rename = [](const char* name) {
        return [name](CommunityDocument& w) -> tw::Result<void> {
            w.state["name"] = name;
            return {};
        };
    };
    const auto topic_after_name = [](CommunityDocument& w) -> tw::Result<void> {
        w.state["topic"] = "after " + std::string(tw::str_field(w.state, "name"));
        return {};
    };
    const std::string committed_name(tw::str_field(f.store.document().state, "name"));
    ASSERT_TRUE(f.store.head_is(f.store.head_shelf()->get()));

    auto staged = tw::prepare_metadata_edit(f.store, rename("Y"));
    ASSERT_TRUE(staged && *staged);
    f.store.stage(std::make_shared<tw::StagedWrite>(std::move(*staged)));
    const tw::CommittedState head = f.store.head_shelf()->get();
    ASSERT_NE(head.state, nullptr);
    EXPECT_EQ(head.state->at("name"), "Y");
    EXPECT_TRUE(f.store.head_is(head));
    EXPECT_EQ(f.store.committed_shelf()->get().state->at("name"), committed_name) << "not yet durable";
    EXPECT_FALSE(f.store.head_is(f.store.committed_state()));

    // Made ahead on the head, it is the change made under the lock.
    auto ahead = tw::prepare_metadata_edit(head, topic_after_name);
    auto locked = tw::prepare_metadata_edit(f.store, topic_after_name);
    ASSERT_TRUE(ahead && *ahead && locked && *locked);
    EXPECT_TRUE(tw::json_strict_equal((*ahead)->state, (*locked)->state));
    EXPECT_TRUE((*ahead)->audit == (*locked)->audit);

    // The staged change's install leaves the head where it was.
    for (const auto& write : twtest::write_all_staged(f.store))
        ASSERT_EQ(write->outcome.load(), tw::StagedWrite::durable);
    EXPECT_TRUE(f.store.head_is(head));
    ASSERT_TRUE(twtest::commit_staged(f.store, std::move(ahead)));
    EXPECT_EQ(f.reload().state["topic"], "after Y");
    EXPECT_FALSE(f.store.head_is(head));
    EXPECT_TRUE(f.store.head_is(f.store.head_shelf()->get()));

    // A change staged behind a failing event fails with it and is let go;
    // a value the head shelf gave of it still reads as it was, and the head
    // goes back to the committed state.
    const tw::CommittedState before_failure = f.store.head_shelf()->get();
    f.store.stage(std::make_shared<tw::StagedWrite>(twtest::make_event("clash", "room-1", 2), false));
    {
        auto doomed = tw::prepare_metadata_edit(f.store, rename("Z"));
        ASSERT_TRUE(doomed && *doomed);
        f.store.stage(std::make_shared<tw::StagedWrite>(std::move(*doomed)));
    }
    const tw::CommittedState doomed_head = f.store.head_shelf()->get();
    EXPECT_EQ(doomed_head.state->at("name"), "Z");
    for (const auto& write : twtest::write_all_staged(f.store))
        EXPECT_EQ(write->outcome.load(), tw::StagedWrite::failed);
    EXPECT_TRUE(f.store.staged().empty());
    EXPECT_EQ(doomed_head.state->at("name"), "Z");
    EXPECT_FALSE(f.store.head_is(doomed_head));
    EXPECT_TRUE(f.store.head_is(before_failure));
    EXPECT_EQ(f.store.head_shelf()->get().state->at("name"), "Y");
    EXPECT_EQ(f.reload().state["name"], "Y");
}

// An edit of the long lists alone, made ahead on one head, carried to the
// head of the moment: it is the edit made there while the head holds the
// same lists, whatever else was staged on it, and is not carried once a
// list moved.
TEST(MetadataEdit, AnEditOfTheListsAloneIsCarriedToAHeadThatHoldsTheSameLists) {
    const auto add_member = [](const char* id) {
        return [id](CommunityDocument& w) -> tw::Result<void> {
            w.lists.append(tw::LongList::members, Json{{"id", id}, {"roleIds", Json::array()}});
            return {};
        };
    };
    const auto refuse = [](CommunityDocument& w) -> tw::Result<void> {
        w.lists.append(tw::LongList::bans, Json{{"userId", "x"}});
        return tw::fail("Community device limit reached");
    };
    const auto nothing = [](CommunityDocument&) -> tw::Result<void> { return {}; };
    struct Case {
        const char* name;
        // Staged between the edit made ahead and its carrying.
        tw::MetadataChange between;
        tw::MetadataChange edit;
        bool carried;
    };
    const std::vector<Case> cases = {
        {"the head as it was", nullptr, add_member("m1"), true},
        {"a rename staged since", [](CommunityDocument& w) -> tw::Result<void> {
             w.state["name"] = "renamed";
             w.audit.push_back(twtest::audit_entry(7));
             return {};
         }, add_member("m1"), true},
        {"a refusal, after a rename", [](CommunityDocument& w) -> tw::Result<void> {
             w.state["name"] = "renamed";
             return {};
         }, refuse, true},
        {"nothing to change, after a rename", [](CommunityDocument& w) -> tw::Result<void> {
             w.state["name"] = "renamed";
             return {};
         }, nothing, true},
        {"a member added since", add_member("m0"), add_member("m1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const tw::CommittedState base = f.store.head_shelf()->get();
        auto ahead = tw::prepare_metadata_edit(base, c.edit);
        if (c.between) {
            auto staged = tw::prepare_metadata_edit(f.store, c.between);
            ASSERT_TRUE(staged && *staged);
            f.store.stage(std::make_shared<tw::StagedWrite>(std::move(*staged)));
        }
        auto carried = tw::carry_list_edit(f.store, base, ahead);
        ASSERT_EQ(carried.has_value(), c.carried);
        if (!carried) continue;
        auto made = tw::prepare_metadata_edit(f.store, c.edit);
        ASSERT_EQ(carried->has_value(), made.has_value());
        if (!made) {
            EXPECT_EQ(carried->error().message, made.error().message);
            continue;
        }
        ASSERT_EQ(carried->value().has_value(), made->has_value());
        if (!*made) continue;
        const tw::DocumentChange& a = **carried.value();
        const tw::DocumentChange& b = **made;
        EXPECT_TRUE(tw::json_strict_equal(a.state, b.state));
        EXPECT_TRUE(a.lists == b.lists);
        EXPECT_TRUE(a.audit == b.audit);
        EXPECT_TRUE(a.audit_before == b.audit_before);
        EXPECT_EQ(a.state_changed, b.state_changed);
        EXPECT_EQ(a.rights_changed, b.rights_changed);
        // Written and reread, it is the head it was carried to with the member.
        const Json head_name = f.store.head_state().at("name");
        ASSERT_TRUE(twtest::commit_staged(f.store, std::move(*carried)).value_or(false));
        const CommunityDocument reloaded = f.reload();
        EXPECT_EQ(reloaded.state.at("name"), head_name);
        EXPECT_EQ(tw::StateRef(reloaded).members().back().at("id"), "m1");
    }
}

TEST(MetadataEdit, ACommittedStateOutlivesItsStore) {
    twtest::StoreDir dir;
    tw::CommittedState held;
    {
        tw::Store store = dir.open_ok();
        ASSERT_TRUE(apply(store, [](CommunityDocument& w) -> tw::Result<void> {
            w.state["name"] = "kept";
            return {};
        }));
        held = store.committed_state();
        ASSERT_TRUE(apply(store, [](CommunityDocument& w) -> tw::Result<void> {
            w.state["name"] = "later";
            return {};
        }));
        ASSERT_TRUE(store.close());
    }
    ASSERT_NE(held.state, nullptr);
    EXPECT_EQ(held.state->at("name"), "kept");
}

}  // namespace
