/*
 * Follows a sound from the bytes of an upload to the notices a call receives. The first tests
 * check WAV data and request bodies alone; Stored then adds a store on disk and runs an upload
 * through access, reading, file and list entry, and Call puts voice sessions with outgoing queues
 * on top. Changes to the sound list are settled before the helpers return, so the document can be
 * read right after them. A play leaves its notices in the outbox, which has to be handed over
 * before the queues are looked at.
 */
#include "activities/soundboard.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "community/roles.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "server/outbound.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "support/staged_writes.hpp"

namespace {

using tw::Json;

// The sound list changes as the server makes them: staged, then written.
tw::Result<bool> add_entry(tw::ServerState& state, const std::string& member, const Json& sound) {
    // The change reports through a callback instead of returning. settled_change supplies that
    // callback and gives back what it was told, so a test can treat the change as an ordinary
    // call.
    return twtest::settled_change(
        state, [&](tw::ChangeAnswer answer) { tw::add_sound_entry(state, member, sound, std::move(answer)); });
}
// Takes a position in the list, not an id. The position is good just until the next change, so
// look it up immediately before.
tw::Result<bool> remove_entry(tw::ServerState& state, std::size_t index) {
    return twtest::settled_change(state,
                                  [&](tw::ChangeAnswer answer) { tw::remove_sound_entry(state, index, std::move(answer)); });
}

// Five people who differ in a single repeated character. The banned one is still a member and
// holds the same role as the manager, and the stranger is not in the member list at all.
const std::string kOwner = "tw_" + std::string(64, 'a');
const std::string kManager = "tw_" + std::string(64, 'b');
const std::string kMember = "tw_" + std::string(64, 'c');
const std::string kBanned = "tw_" + std::string(64, 'e');
const std::string kStranger = "tw_" + std::string(64, '9');

// A WAV of `samples` 16-bit samples with the header the format asks for;
// `edit` then changes bytes of it.
std::string wav(std::size_t samples) {
    // WAV numbers are stored lowest byte first, and writing them by shifts gives that order on any
    // machine.
    auto u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [](std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    const auto data = static_cast<std::uint32_t>(samples * 2);
    std::string out = "RIFF";
    // The RIFF size leaves out the first eight bytes of the file: 44 - 8 = 36 header bytes plus
    // the data. For one sample that is 38 in a file of 46 bytes.
    u32(out, 36 + data);
    out += "WAVEfmt ";
    u32(out, 16);
    // The format fields in their fixed order: PCM, one channel, 48,000 samples a second, 96,000
    // bytes a second, 2 bytes per frame, 16 bits per sample. The rates must agree: 48,000 times 2
    // is 96,000.
    u16(out, 1);
    u16(out, 1);
    u32(out, 48'000);
    u32(out, 96'000);
    u16(out, 2);
    u16(out, 16);
    out += "data";
    u32(out, data);
    out += std::string(data, '\x01');
    return out;
}

// Changes four bytes of a copy, so the length stays the same and the header alone tells the lie.
// Offsets used below are 4 for the RIFF size, 16 for the format size, 20 to 28 for the format
// fields and 40 for the data size.
std::string with_u32(std::string w, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return w;
}

// Gives the duration in milliseconds or the error as text, which lets one table hold both kinds of
// outcome.
std::string validated(const std::string& w) {
    auto got = tw::validate_sound(w);
    return got ? std::to_string(*got) : got.error().message;
}

TEST(Soundboard, ValidateSound) {
    const char* kLength = "Sounds must be at most 10 seconds";
    const char* kFormat = "Unsupported sound format";
    const char* kPcm = "Invalid PCM sound";
    // 98 data bytes and one more make a file of 143 bytes. The RIFF size becomes 135 and the data
    // size 99, so half a sample at the end is the one thing wrong.
    std::string odd = wav(49);
    odd.push_back('\0');  // 99 data bytes, both sizes told truthfully
    odd = with_u32(with_u32(odd, 4, static_cast<std::uint32_t>(odd.size() - 8)), 40, 99);
    std::string extra_chunk = wav(10);
    // The new name is as long as "data", so all offsets and sizes still fit. It is refused because
    // the data chunk has to follow the format directly.
    extra_chunk.replace(36, 4, "LIST");
    // Durations round up: 48 samples are exactly 1 ms, 49 are told as 2, and a single sample still
    // counts as 1. The limit is on samples, so 480,000 pass and one more does not. The 45 bytes of
    // "x" are no WAV, yet they get the length message, which shows that the length is checked
    // before the format.
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {wav(0), kLength},
        {wav(1), "1"},
        {wav(48), "1"},
        {wav(49), "2"},
        {wav(480'000), "10000"},
        {wav(480'001), kLength},
        {odd, kPcm},
        {"RIFX" + wav(10).substr(4), kFormat},
        {extra_chunk, kFormat},
        // Headers that lie about the sizes.
        {with_u32(wav(10), 4, 36 + 40), kPcm},
        {with_u32(wav(10), 40, 18), kPcm},
        {with_u32(wav(10), 40, 0xFFFFFFFF), kPcm},
        {with_u32(wav(10), 16, 18), kPcm},
        // Stereo and 44.1 kHz with otherwise true headers.
        {with_u32(with_u32(wav(10), 20, 1 | (2u << 16)), 28, 192'000), kPcm},
        {with_u32(with_u32(wav(10), 24, 44'100), 28, 88'200), kPcm},
        {std::string(45, 'x'), kLength},
    };
    for (const auto& c : cases) EXPECT_EQ(validated(c.bytes), c.expected) << c.bytes.size();
}

Json upload_body(const std::string& name, const std::string& w) {
    return Json{{"name", name}, {"data", tw::base64_encode(w)}};
}

TEST(Soundboard, ReadUpload) {
    // Joins name and duration with a slash, so one comparison covers both fields of an accepted
    // upload.
    auto read = [](const std::string& body) {
        auto got = tw::read_sound_upload(body);
        return got ? got->name + "/" + std::to_string(got->duration_ms) : got.error().message;
    };
    const std::string forty(40, 'n');
    // The name is trimmed before it is counted: 43 characters arrive and 40 remain. The 96 samples
    // give the 2 ms.
    EXPECT_EQ(read(upload_body("  " + forty + "\t", wav(96)).dump()), forty + "/2");
    // One é and 39 letters are 41 bytes but 40 characters, and it is characters that count.
    EXPECT_EQ(read(upload_body("\xC3\xA9" + std::string(39, 'n'), wav(96)).dump()),
              "\xC3\xA9" + std::string(39, 'n') + "/2");
    EXPECT_EQ(read(upload_body(forty + "n", wav(96)).dump()), "Use a name up to 40 characters");
    EXPECT_EQ(read(upload_body("   ", wav(96)).dump()), "Use a name up to 40 characters");
    EXPECT_EQ(read(Json{{"name", 7}, {"data", tw::base64_encode(wav(1))}}.dump()), "Use a name up to 40 characters");
    // Valid JSON that is not an object is treated like an object with no usable name.
    EXPECT_EQ(read("[1,2]"), "Use a name up to 40 characters");
    // Base64 that is not canonical: padding left off, unused bits set, white space.
    const std::string good = tw::base64_encode(wav(1));  // 46 bytes: "==" at the end
    for (std::string bad : {good.substr(0, good.size() - 2), good.substr(0, good.size() - 3) + "B==", " " + good}) {
        auto got = tw::read_sound_upload(Json{{"name", "x"}, {"data", bad}}.dump());
        EXPECT_FALSE(got.has_value()) << bad;
    }
    // Nothing but spaces is not JSON either, so this answer shows that the size is checked before
    // the body is parsed.
    EXPECT_EQ(read(std::string(tw::kMaxSoundUploadBytes + 1, ' ')), "Soundboard is full");
    EXPECT_NE(read("{"), "x/1");
}

// Builds a whole community document with the given number of list entries. These entries have no
// file on disk, which is enough for tests that count or delete them.
Json community(std::size_t sounds) {
    auto member = [](const std::string& id, Json roles) { return Json{{"id", id}, {"roleIds", roles}}; };
    Json list = Json::array();
    for (std::size_t i = 0; i < sounds; ++i) {
        // 36 characters of id and the closing zero. The counter is padded to twelve digits, so
        // each id is distinct and has the full length.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
        list.push_back({{"id", id}, {"name", "s"}, {"durationMs", 1}, {"bytes", 46}, {"sha256", ""}, {"creatorId", kOwner}});
    }
    // The everyone role must stay first in its list, as call_community() changes it by position.
    // The banned member keeps the managing role, so a test can see the ban outweigh it.
    return {{"id", "00000000-0000-4000-8000-000000001234"},
            {"ownerId", kOwner},
            {"roles", Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel"}}},
                                   {{"id", "snd"}, {"permissions", {"manageSoundboard"}}}})},
            {"members", Json::array({member(kOwner, Json::array()), member(kManager, {"snd"}),
                                     member(kMember, Json::array()), member(kBanned, {"snd"})})},
            {"bans", Json::array({{{"userId", kBanned}}})},
            {"rooms", Json::array()},
            {"soundboard", list}};
}

// The directory is declared before the state, and members are destroyed in reverse order. The
// store thus goes away while its directory still exists.
struct Stored {
    twtest::TempDir dir;
    std::optional<tw::ServerState> state;

    explicit Stored(std::size_t sounds = 0) { open(community(sounds)); }
    explicit Stored(const Json& initial) { open(initial); }
    void open(const Json& initial) {
        // On a second call the old store has to be closed and destroyed first, since it owns the
        // lock that is taken just below. The path and the 32 bytes passed stay the same, so the
        // new store reads what the old one wrote.
        if (state) {
            ASSERT_TRUE(state->store.close().has_value());
            state.reset();
        }
        auto lock = tw::FileLock::try_lock(dir.path() / "community.lock");
        // An ASSERT leaves this function but not the test, and the state is then empty; nothing
        // may be read through it after a failed open.
        ASSERT_TRUE(lock.has_value());
        auto store = tw::open_store(dir.path() / "community.enc", tw::Bytes(32, 3), initial, std::move(*lock));
        ASSERT_TRUE(store.has_value()) << store.error().message;
        state.emplace(std::move(*store), std::make_shared<std::atomic<bool>>(false), std::nullopt);
    }
    // Refers to the document inside the current store, so after open() it must be fetched again.
    const Json& doc() { return state->store.document().state; }
    // The whole upload as the HTTP door runs it; the new id or the error.
    std::string upload(const std::string& member, const std::string& name, const std::string& w) {
        // Rights are checked before the body is read, so a member without them gets that answer
        // whatever they send. The file is written before the list entry, which means that an entry
        // never points to a sound not yet stored.
        if (auto ok = tw::check_soundboard_access(state->store, member, true); !ok) return ok.error().message;
        auto read = tw::read_sound_upload(upload_body(name, w).dump());
        if (!read) return read.error().message;
        auto sound = tw::store_sound_file(dir.path(), *read, member);
        if (!sound) return sound.error().message;
        if (auto added = add_entry(*state, member, *sound); !added) return added.error().message;
        return (*sound)["id"].get<std::string>();
    }
};

TEST(Soundboard, AccessChecks) {
    Stored s;
    // With up set the question is about uploading, which needs the permission; without it, being
    // an unbanned member is enough.
    auto check = [&](const std::string& who, bool up) {
        auto ok = tw::check_soundboard_access(s.state->store, who, up);
        return ok ? std::string("ok") : ok.error().message;
    };
    EXPECT_EQ(check(kMember, false), "ok");
    EXPECT_EQ(check(kMember, true), "Manage soundboard permission required");
    EXPECT_EQ(check(kManager, true), "ok");
    EXPECT_EQ(check(kOwner, true), "ok");
    EXPECT_EQ(check(kBanned, false), "Community access required");
    EXPECT_EQ(check(kStranger, false), "Community access required");
    // Switching uploads off stops even the manager, who has the permission, but leaves the plain
    // access of the last check as it was.
    Json disabled = community(0);
    disabled["fileLimits"] = {{"uploadsEnabled", false}};
    Stored off(disabled);
    EXPECT_EQ(tw::check_soundboard_access(off.state->store, kManager, true).error().message, "Uploads are disabled");
    EXPECT_TRUE(tw::check_soundboard_access(off.state->store, kManager, false).has_value());
}

TEST(Soundboard, UploadStoresFileAndEntryAndSurvivesReopen) {
    Stored s;
    const std::string w = wav(96);
    const std::string id = s.upload(kManager, "  Airhorn ", w);
    ASSERT_TRUE(tw::is_hyphenated_uuid(id)) << id;
    // An accepted change has to raise this flag, which the state started with as false.
    EXPECT_TRUE(s.state->snapshot_dirty->load());
    // The entry holds the trimmed name, the duration computed from the samples, and the size and
    // hash of the whole file with its header. The creator is the member who uploaded, as the
    // request names none.
    const Json expected{{"id", id},          {"name", "Airhorn"},     {"durationMs", 2},
                        {"bytes", w.size()}, {"sha256", tw::sha256_hex(w)}, {"creatorId", kManager}};
    ASSERT_EQ(s.doc()["soundboard"].size(), 1u);
    EXPECT_EQ(s.doc()["soundboard"][0], expected);
    auto file = tw::read_file(tw::sound_file(s.dir.path(), id));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, w);
    s.open(community(0));  // reopened from disk: the initial document is not used again
    ASSERT_EQ(s.doc()["soundboard"].size(), 1u);
    EXPECT_EQ(s.doc()["soundboard"][0], expected);

    // An id in another form finds nothing; the stored form finds the sound.
    std::string upper = id;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can have.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(tw::find_sound(s.doc(), upper).error().message, "Sound no longer exists");
    auto index = tw::find_sound(s.doc(), id);
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(remove_entry(*s.state, *index).has_value());
    EXPECT_EQ(s.doc()["soundboard"], Json::array());
}

TEST(Soundboard, FullBoardAndRefusedUploadsChangeNothing) {
    Stored s(99);
    ASSERT_FALSE(s.upload(kManager, "last", wav(1)).empty());
    // The 99 entries made up front and this upload fill the board exactly, so the hundredth sound
    // is still accepted.
    EXPECT_EQ(s.doc()["soundboard"].size(), 100u);
    EXPECT_EQ(s.upload(kManager, "one more", wav(1)), "Soundboard is full");
    EXPECT_EQ(s.upload(kMember, "x", wav(1)), "Manage soundboard permission required");
    // The re-check under the lock refuses a sound prepared before the board filled.
    auto read = tw::read_sound_upload(upload_body("late", wav(1)).dump());
    // Reading and storing do not look at the board, so both succeed here although it is full. The
    // refusal has to come from add_entry, the one step that sees the list as it is at that moment.
    ASSERT_TRUE(read.has_value());
    auto sound = tw::store_sound_file(s.dir.path(), *read, kManager);
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(add_entry(*s.state, kManager, *sound).error().message, "Soundboard is full");
    EXPECT_EQ(s.doc()["soundboard"].size(), 100u);
    // A delete still works on a full board.
    ASSERT_TRUE(remove_entry(*s.state, 0).has_value());
    EXPECT_EQ(s.doc()["soundboard"].size(), 99u);
}

// A call room and a second one; the everyone role may connect and play in
// both, except that kMember is denied "useSoundboard" in the second.
constexpr const char* kCall = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOtherCall = "22222222-2222-4222-8222-222222222222";
const std::string kSound = "33333333-3333-4333-8333-333333333333";
const std::string kListener = "tw_" + std::string(64, 'd');

// Starts from the empty board and lets everyone play. The listener exists here and not in
// community(), so the other tests keep their four members.
Json call_community() {
    Json doc = community(0);
    // Replaces the permissions of the everyone role, the first in the list, so what it should
    // still grant must be named again.
    doc["roles"][0]["permissions"] = {"viewChannel", "connect", "useSoundboard"};
    doc["members"].push_back({{"id", kListener}, {"roleIds", Json::array()}});
    doc["rooms"] = Json::array(
        {{{"id", kCall}, {"type", "call"}, {"creatorId", kOwner}},
         {{"id", kOtherCall},
          {"type", "call"},
          {"creatorId", kOwner},
          {"overwrites",
           Json::array({{{"type", "member"}, {"targetId", kMember}, {"allow", Json::array()}, {"deny", {"useSoundboard"}}}})}}});
    // One second of sound: 48,000 samples of 2 bytes and the 44 header bytes make 96,044. The
    // cooldown test builds on this duration.
    doc["soundboard"] = Json::array(
        {{{"id", kSound}, {"name", "s"}, {"durationMs", 1'000}, {"bytes", 96'044}, {"sha256", ""}, {"creatorId", kOwner}}});
    return doc;
}

struct Call : Stored {
    Call() : Stored(call_community()) {}
    // A connection with a joined voice session in `room`.
    tw::ConnectionSender join(int n, const std::string& member, const std::string& room, bool features = true) {
        // The sender holds shared pointers, so the copy returned to the test and the one in the
        // connection entry lead to the same queue. Use each number once: emplace keeps an existing
        // entry, and the new sender would then belong to no connection.
        tw::ConnectionSender sender{std::make_shared<tw::OutboundQueue>(), std::make_shared<std::atomic<bool>>(false)};
        tw::ConnectionEntry entry;
        entry.identity = Json{{"id", member}};
        entry.sender = sender;
        entry.capabilities.community_features = features;
        state->realtime.connections.emplace(id(n), std::move(entry));
        tw::VoiceSession session;
        session.user_id = member;
        session.room_id = room;
        // play() builds the same name from n, so a request matches its session without the test
        // passing it along.
        session.session_id = "session-" + std::to_string(n);
        session.joined = true;
        state->voice.voice_sessions.emplace(id(n), std::move(session));
        return sender;
    }
    static tw::Id16 id(int n) {
        tw::Id16 out{};
        out[0] = static_cast<std::uint8_t>(n);
        return out;
    }
    tw::VoiceSession& session(int n) { return state->voice.voice_sessions.at(id(n)); }
    // Sends the request as player n and takes the member from that player's session. Without a
    // session it falls back to the listener, so that the refusal can be tested too.
    std::string play(int n, const std::string& room, std::int64_t now, std::string sound = kSound) {
        const Json request{{"type", "soundboardPlay"}, {"sessionId", "session-" + std::to_string(n)}, {"roomId", room},
                           {"soundId", sound}};
        const auto found = state->voice.voice_sessions.find(id(n));
        const std::string member = found == state->voice.voice_sessions.end() ? kListener : found->second.user_id;
        auto played = tw::play_sound(*state, id(n), member, *tw::read_sound_play(request), now);
        // The notices wait in the outbox until this call moves them on; without it popped() would
        // find the queues empty even after an accepted play.
        state->outbox->hand_over();
        return played ? "ok" : played.error().message;
    }
};

// Takes one message per call and gives null for an empty queue, so a null result means that
// nothing was sent.
Json popped(const tw::ConnectionSender& sender) {
    auto message = sender.queue->try_pop();
    if (!message) return nullptr;
    return Json::parse(std::get<tw::OutboundText>(*message).text->flat());
}

TEST(SoundboardPlay, ChecksCooldownsAndNotices) {
    Call call;
    const std::int64_t t0 = 1'765'000'000'000;
    auto player = call.join(1, kManager, kCall);
    auto muted = call.join(2, kListener, kCall);
    call.session(2).muted = true;
    auto deafened = call.join(3, kOwner, kCall);
    call.session(3).deafened = true;
    auto old_client = call.join(4, kMember, kCall, false);
    auto elsewhere = call.join(5, kMember, kOtherCall);

    EXPECT_EQ(call.play(9, kCall, t0), "Join voice before playing a sound");  // no session at all
    call.join(9, kListener, kCall);
    // Here the connection remains and its voice session alone is gone, and the answer is the same
    // as for someone never seen. Being connected is not enough to play.
    call.state->voice.voice_sessions.erase(Call::id(9));
    EXPECT_EQ(call.play(9, kCall, t0), "Join voice before playing a sound");
    EXPECT_EQ(call.play(2, kCall, t0), "Call is not ready or you are muted");
    EXPECT_EQ(call.play(3, kCall, t0), "Call is not ready or you are muted");
    EXPECT_EQ(call.play(1, kOtherCall, t0), "Call is not ready or you are muted");
    // An expiry equal to the current time already counts as expired. The next line moves it a
    // minute ahead, which makes the session usable again.
    call.session(1).ice_expires_at = t0;
    EXPECT_EQ(call.play(1, kCall, t0), "Call is not ready or you are muted");
    call.session(1).ice_expires_at = t0 + 60'000;
    // A failed play starts no cooldown, or the accepted one at the same moment on the next line
    // would have to wait.
    EXPECT_EQ(call.play(1, kCall, t0, "44444444-4444-4444-8444-444444444444"), "Sound no longer exists");
    EXPECT_EQ(call.play(1, kCall, t0), "ok");

    // The notice reaches the player and the muted listener, nobody else.
    for (const auto& [sender, session] : {std::pair{player, "session-1"}, std::pair{muted, "session-2"}}) {
        const Json notice = popped(sender);
        ASSERT_TRUE(notice.is_object()) << session;
        EXPECT_EQ(notice["type"], "soundboardPlay");
        EXPECT_TRUE(tw::is_hyphenated_uuid(notice["id"].get<std::string>()));
        EXPECT_EQ(notice["roomId"], kCall);
        EXPECT_EQ(notice["soundId"], kSound);
        EXPECT_EQ(notice["userId"], kManager);
        // A notice is good for five seconds after the play, whatever the length of the sound.
        EXPECT_EQ(notice["expiresAt"], t0 + 5'000);
        // Each receiver gets their own session id, while userId names the player. The notice is
        // therefore made per connection and cannot be one text shared by all.
        EXPECT_EQ(notice["sessionId"], session);
        EXPECT_EQ(notice.size(), 7u);
    }
    // Nothing goes to a deafened listener, to a client without the community features or to
    // someone in another call. Being muted stops a member from playing but not from hearing.
    for (const auto& none : {deafened, old_client, elsewhere}) EXPECT_TRUE(popped(none).is_null());

    // The room waits the sound's length plus 500 ms, the player 3,000 ms.
    call.session(2).muted = false;
    // The sound lasts 1,000 ms, so the room is free at t0 + 1,500. One millisecond earlier is
    // refused, and the exact moment is accepted below.
    EXPECT_EQ(call.play(2, kCall, t0 + 1'499), "Wait for the current sound to finish");
    // No sound has been played in the second room, so no cooldown is in the way and the denial for
    // this one member shows.
    EXPECT_EQ(call.play(5, kOtherCall, t0 + 1'499), "Use soundboard permission required");
    call.state->voice.voice_sessions.erase(Call::id(5));
    // The manager comes back on a second connection and in a room that is free. The refusal at
    // 2,999 ms shows that the player's wait follows the member, not the connection or the room.
    call.join(6, kManager, kOtherCall);
    EXPECT_EQ(call.play(6, kOtherCall, t0 + 2'999), "Wait for the current sound to finish");
    EXPECT_EQ(call.play(2, kCall, t0 + 1'500), "ok");
    EXPECT_EQ(call.play(6, kOtherCall, t0 + 3'000), "ok");
    // After a delete, the sound is gone for players too.
    ASSERT_TRUE(remove_entry(*call.state, 0).has_value());
    // Ten seconds on, the waits of both the room and the player are over, so the missing sound is
    // the one reason left to refuse.
    EXPECT_EQ(call.play(1, kCall, t0 + 10'000), "Sound no longer exists");
}

}  // namespace
