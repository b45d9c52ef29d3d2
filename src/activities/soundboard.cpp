/*
 * Turns an upload into a WAV file plus a list entry, edits that list, and announces plays to a
 * call. An upload goes through `read_sound_upload` without any server state, then
 * `store_sound_file` writes the bytes and returns the entry that `add_sound_entry` stages, so the
 * file is on disk before a list can name it. Both list edits answer through `marking_snapshot`,
 * which flags the snapshot before the caller's answer runs. Playing changes no document: it reads
 * the committed list, records two cooldowns in the shared activity state and sends a notice, not
 * audio.
 */
#include "activities/soundboard.hpp"

#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "community/normalization.hpp"
#include "community/roles.hpp"
#include "platform/fs.hpp"
#include "server/connection_table.hpp"
#include "store/metadata_edit.hpp"

namespace tw {

namespace {

constexpr std::size_t kHeaderBytes = 44;
// 48,000 samples a second of 2 bytes each are 96,000 bytes a second, hence 96 a millisecond.
constexpr std::uint64_t kBytesPerMillisecond = 96;

// Little-endian, as RIFF stores its numbers. Indexing is unchecked, so the caller must know that
// `at + 3` lies inside `b`. Each byte passes through unsigned char first, or one of 0x80 and above
// could be sign-extended and spill ones into the higher bytes.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

Result<void> check_soundboard_access(const Store& store, std::string_view member_id, bool for_upload, bool on_head) {
    // Standing and document must come from the same state: a member judged on the head but counted
    // against the committed list could pass a limit that a staged change has already used up.
    const Standing standing = on_head ? head_standing(store, member_id) : tw::standing(store, member_id);
    if (!standing.active()) return fail("Community access required");
    if (!for_upload) return {};
    const CommunityState& document = on_head ? store.head_state() : store.document().state;
    return check_sound_upload(document, resolve_member(document, member_id, standing.record));
}

Result<void> check_sound_upload(const CommunityState& document, const ResolvedMember& member) {
    if (!has_permission(member, "manageSoundboard")) return fail("Manage soundboard permission required");
    // Only an explicit false turns uploads off; a missing or non-boolean setting leaves them on.
    const Json& enabled = field(field(document, "fileLimits"), "uploadsEnabled");
    if (enabled.is_boolean() && !enabled.get<bool>()) return fail("Uploads are disabled");
    const Json& sounds = field(document, "soundboard");
    // With 99 sounds the hundredth still fits; with 100 the next is refused. A list that is not an
    // array counts as having room.
    if (sounds.is_array() && sounds.size() >= kMaxSounds) return fail("Soundboard is full");
    return {};
}

Result<std::uint64_t> validate_sound(std::string_view wav) {
    const std::size_t size = wav.size();
    // This must come first, since every fixed offset below relies on at least 46 bytes: the header
    // and one sample. The upper bound is 44 + 10 * 96,000 = 960,044 bytes.
    if (size < kMinSoundFileBytes || size > kMaxSoundFileBytes) return fail("Sounds must be at most 10 seconds");
    if (wav.substr(0, 4) != "RIFF" || wav.substr(8, 8) != "WAVEfmt " || wav.substr(36, 4) != "data")
        return fail("Unsupported sound format");
    // The RIFF size leaves out its own first 8 bytes and the data size leaves out the whole
    // header, so a file of 9,644 bytes must state 9,636 and 9,600. Exact equality also refuses
    // trailing chunks and truncated data.
    const bool header_ok = u32_at(wav, 4) == size - 8 && u32_at(wav, 16) == 16 && u16_at(wav, 20) == 1 &&
                           u16_at(wav, 22) == 1 && u32_at(wav, 24) == 48'000 && u32_at(wav, 28) == 96'000 &&
                           u16_at(wav, 32) == 2 && u16_at(wav, 34) == 16 && u32_at(wav, 40) == size - kHeaderBytes;
    // The header is even, so an odd file size means that the last 16-bit sample is cut in half.
    if (!header_ok || size % 2 != 0) return fail("Invalid PCM sound");
    const std::uint64_t data = size - kHeaderBytes;
    // Rounded up, so even a single sample lasts 1 ms: (2 + 95) / 96 = 1. The 9,600 data bytes of
    // the example above give exactly 100 ms.
    return (data + kBytesPerMillisecond - 1) / kBytesPerMillisecond;
}

Result<SoundUpload> read_sound_upload(std::string_view body) {
    // The one size message the clients know for an upload that is too big.
    if (body.size() > kMaxSoundUploadBytes) return fail("Soundboard is full");
    auto parsed = parse_json(body, JsonLimits{.max_bytes = kMaxSoundUploadBytes});
    if (!parsed) return fail(std::move(parsed.error()));
    SoundUpload upload;
    upload.name = std::string(trim_unicode(str_field(*parsed, "name")));
    // The length is taken after trimming, so outer spaces neither use up the limit nor make a
    // blank name pass.
    if (upload.name.empty() || count_scalars(upload.name) > kMaxSoundNameChars)
        return fail("Use a name up to 40 characters");
    auto bytes = base64_decode_checked(str_field(*parsed, "data"));
    if (!bytes) return fail(std::move(bytes.error()));
    // The length is passed explicitly because PCM data may hold zero bytes, which would end a C
    // string early.
    upload.wav.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto duration = validate_sound(upload.wav);
    if (!duration) return fail(std::move(duration.error()));
    upload.duration_ms = *duration;
    return upload;
}

std::filesystem::path sound_directory(const std::filesystem::path& data_dir) { return data_dir / "soundboard"; }

std::filesystem::path sound_file(const std::filesystem::path& data_dir, std::string_view id) {
    return sound_directory(data_dir) / (std::string(id) + ".wav");
}

// Size and hash cover the whole file, header included, so they match what lies on disk rather than
// the bare samples.
Json sound_entry(const SoundUpload& upload, std::string_view creator_id, std::string_view id) {
    return Json{{"id", std::string(id)},
                {"name", upload.name},
                {"durationMs", upload.duration_ms},
                {"bytes", static_cast<std::uint64_t>(upload.wav.size())},
                {"sha256", sha256_hex(upload.wav)},
                {"creatorId", std::string(creator_id)}};
}

Result<void> write_sound_file(const std::filesystem::path& data_dir, const SoundUpload& upload, std::string_view id) {
    std::error_code ec;
    // A directory that already exists is no error here, so every upload can run this.
    std::filesystem::create_directories(sound_directory(data_dir), ec);
    if (ec) return fail("Failed to create the soundboard directory: " + ec.message());
    auto available = free_space(sound_directory(data_dir));
    if (!available) return fail(std::move(available.error()));
    // The comparison is strict: after the write more than 16,777,216 bytes must remain, by the
    // figure read just before it. Other writers may change that figure in between, so the write
    // itself can still fail.
    if (*available <= upload.wav.size() + kSoundDiskHeadroomBytes) return fail("Not enough disk space");
    const auto path = sound_file(data_dir, id);
    bool created = false;
    if (auto written = write_new_file(path, upload.wav, 0644, created); !written) {
        // Without `created` a failure on an id that was already taken would delete the other
        // sound's file. The outcome of the removal is ignored, so the caller gets the error of the
        // write.
        if (created) std::filesystem::remove(path, ec);
        return fail(std::move(written.error()));
    }
    return {};
}

Result<Json> store_sound_file(const std::filesystem::path& data_dir, const SoundUpload& upload,
                              std::string_view creator_id) {
    // One id names both the file and the entry, which is how a listed sound leads back to its
    // bytes.
    const std::string id = new_uuid_v4();
    if (auto written = write_sound_file(data_dir, upload, id); !written) return fail(std::move(written.error()));
    return sound_entry(upload, creator_id, id);
}

namespace {

// The answer of a sound list change: members see it once it is durable.
ChangeAnswer marking_snapshot(ChangeAnswer then) {
    return [then = std::move(then)](ServerState& state, const Result<bool>& edited) mutable {
        // This tests whether the edit succeeded, not the bool it carries.
        if (edited) state.snapshot_dirty->store(true);
        then(state, edited);
    };
}

}  // namespace

Result<void> append_sound(CommunityDocument& working, const Json& sound) {
    // On failure the error is returned before the list is touched.
    if (auto ready = ensure_community_features(working.state); !ready) return ready;
    working.state["soundboard"].push_back(sound);
    return {};
}

void add_sound_entry(ServerState& state, std::string_view member_id, const Json& sound, ChangeAnswer then,
                     std::optional<EarlyChange>* early) {
    // Checked on the head, which the working copy below is until it changes.
    if (auto ok = check_soundboard_access(state.store, member_id, true, true); !ok) {
        // A refusal goes straight to `then`, past the snapshot flag, since nothing was staged.
        then(state, fail(std::move(ok.error())));
        return;
    }
    // Stands in for a null `early`, so that one call covers both cases.
    std::optional<EarlyChange> none;
    auto prepared = early_or_now(state.store, early != nullptr ? *early : none,
                                 [&](CommunityDocument& working) { return append_sound(working, sound); });
    stage_change(state, std::move(prepared), marking_snapshot(std::move(then)));
}

// The index holds only for the state that was searched; any edit of the list may shift it.
Result<std::size_t> find_sound(const CommunityState& document, std::string_view id) {
    const auto sounds = array_field(document, "soundboard");
    for (std::size_t i = 0; i < sounds.size(); ++i)
        if (is_text(field(sounds[i], "id"), id)) return i;
    return fail("Sound no longer exists");
}

void remove_sound_entry(ServerState& state, std::size_t index, ChangeAnswer then) {
    auto prepared = prepare_metadata_edit(state.store, [index](CommunityDocument& working) -> Result<void> {
        Json& sounds = working.state["soundboard"];
        // Only the bounds are checked, not which sound lies there, so the index must come from
        // this same head with no edit in between. The WAV file is not touched here.
        if (!sounds.is_array() || index >= sounds.size()) return fail("Sound no longer exists");
        sounds.erase(sounds.begin() + static_cast<std::ptrdiff_t>(index));
        return {};
    });
    stage_change(state, std::move(prepared), marking_snapshot(std::move(then)));
}

Result<SoundPlayRequest> read_sound_play(const Json& message) {
    // Reading never fails; bad ids are refused later, when `play_sound` compares them.
    return SoundPlayRequest{std::string(str_field(message, "roomId")), std::string(str_field(message, "sessionId")),
                            std::string(str_field(message, "soundId"))};
}

Result<void> play_sound(ServerState& state, const Id16& connection_id, std::string_view user_id,
                        const SoundPlayRequest& request, std::int64_t now_ms) {
    const auto& sessions = state.voice.voice_sessions;
    const auto own = sessions.find(connection_id);
    if (own == sessions.end()) return fail("Join voice before playing a sound");
    const VoiceSession& session = own->second;
    const std::string_view room_id = request.room_id;
    // A session without an expiry stays live, and one that expires exactly at `now_ms` is already
    // over.
    const auto relay_live = [now_ms](const VoiceSession& s) { return !s.ice_expires_at || now_ms < *s.ice_expires_at; };
    // The session id must match as well, so a request left from an earlier call on the same
    // connection cannot play into the current one.
    if (!session.joined || session.muted || session.deafened || request.session_id != session.session_id ||
        room_id != session.room_id || !relay_live(session))
        return fail("Call is not ready or you are muted");
    const CommunityState& document = state.store.document().state;
    if (!has_permission(state.store, user_id, "useSoundboard", room_id) ||
        !has_permission(state.store, user_id, "connect", room_id))
        return fail("Use soundboard permission required");
    auto index = find_sound(document, request.sound_id);
    if (!index) return fail(std::move(index.error()));
    const Json& sound = array_field(document, "soundboard")[*index];

    auto& cooldowns = state.activities.soundboard_cooldowns;
    // An entry ends at its own time: one set to 5,000 no longer blocks at 5,000. Clearing here
    // also keeps the map from growing with rooms and members long quiet.
    std::erase_if(cooldowns, [now_ms](const auto& entry) { return entry.second <= now_ms; });
    // Rooms and members share one map, and the prefixes keep equal ids apart.
    std::string room_key = "room:" + std::string(room_id);
    std::string user_key = "user:" + std::string(user_id);
    // Both are tested before either is set, so a refused attempt never prolongs a wait.
    if (cooldowns.contains(room_key) || cooldowns.contains(user_key))
        return fail("Wait for the current sound to finish");
    const std::int64_t duration = signed_integer(field(sound, "durationMs")).value_or(kDefaultSoundDurationMs);
    // Saturating, so a huge stored duration cannot wrap into the past.
    const std::int64_t room_until =
        duration > INT64_MAX - now_ms - kSoundRoomCooldownExtraMs ? INT64_MAX : now_ms + duration + kSoundRoomCooldownExtraMs;
    // At `now_ms` 1,000,000 a sound of 2,000 ms blocks the room until 1,002,500 and the member, in
    // any room, until 1,003,000.
    cooldowns[std::move(room_key)] = room_until;
    cooldowns[std::move(user_key)] = now_ms + kSoundUserCooldownMs;

    // Built once, so all recipients see the same play id; only "sessionId" changes in the loop.
    Json notice{{"type", "soundboardPlay"},
                {"id", new_uuid_v4()},
                {"roomId", std::string(room_id)},
                {"soundId", field(sound, "id")},
                {"userId", std::string(user_id)},
                {"expiresAt", now_ms + kSoundNoticeLifetimeMs}};
    // The sessions of one call; the cooldowns bound how often this runs.
    for (const auto& [id, other] : sessions) {
        // Muted listeners still hear sounds, and the player's own session is not skipped.
        if (!other.joined || other.room_id != room_id || other.deafened || !relay_live(other)) continue;
        // Checked anew for each listener, as rights may have changed since that session joined.
        if (!has_community_access(state.store, other.user_id) ||
            !has_permission(state.store, other.user_id, "connect", room_id))
            continue;
        const auto connection = state.realtime.connections.find(id);
        if (connection == state.realtime.connections.end() || !connection->second.capabilities.community_features)
            continue;
        notice["sessionId"] = other.session_id;
        send_to(state, id, notice);
    }
    // A play counts as done even when no session qualified for the notice.
    return {};
}

}  // namespace tw
