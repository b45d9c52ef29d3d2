#pragma once
// The community's soundboard: short mono WAV sounds that members with
// "manageSoundboard" upload and delete, every member downloads, and players
// in a call trigger. The list lives in the document's "soundboard"; the bytes
// lie in "soundboard/{id}.wav" below the data directory and never enter the
// document.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/keyed_hash.hpp"
#include "community/domain.hpp"
#include "community/roles.hpp"
#include "server/early_change.hpp"
#include "server/state.hpp"
#include "server/store_writer.hpp"

namespace tw {

inline constexpr std::size_t kMaxSounds = 100;
inline constexpr std::size_t kMaxSoundNameChars = 40;
inline constexpr std::size_t kMinSoundFileBytes = 46;
inline constexpr std::size_t kMaxSoundFileBytes = 960'044;
inline constexpr std::size_t kMaxSoundUploadBytes = 1'300'000;
inline constexpr std::uint64_t kSoundDiskHeadroomBytes = 16'777'216;

// Member (access and listed in "members"); for an upload also
// "manageSoundboard", uploads enabled and room for one more sound. On the
// committed document, or `on_head` on the head state (what a change being
// staged is checked against).
Result<void> check_soundboard_access(const Store& store, std::string_view member_id, bool for_upload,
                                     bool on_head = false);
// The upload's checks past the member's standing, for `member` resolved on
// `document`: "manageSoundboard", uploads enabled, room for one more sound.
Result<void> check_sound_upload(const CommunityState& document, const ResolvedMember& member);

// The one accepted format: a 44-byte header (PCM, mono, 48 kHz, 16-bit, no
// other chunk) whose sizes match the file. The duration in milliseconds.
Result<std::uint64_t> validate_sound(std::string_view wav);

// An upload read and checked outside the lock: the trimmed name and the
// decoded, validated WAV bytes.
struct SoundUpload {
    std::string name;
    std::string wav;
    std::uint64_t duration_ms = 0;
};
Result<SoundUpload> read_sound_upload(std::string_view body);

std::filesystem::path sound_directory(const std::filesystem::path& data_dir);
// Only for ids that parsed as UUIDs, so the name never leaves the directory.
std::filesystem::path sound_file(const std::filesystem::path& data_dir, std::string_view id);

// Creates the directory, checks the free space and writes the file new and
// durable under a fresh id; returns the `Sound` entry for `creator_id`. A
// failure after the file exists removes it again.
Result<Json> store_sound_file(const std::filesystem::path& data_dir, const SoundUpload& upload,
                              std::string_view creator_id);
// Its two parts: the entry of the upload under `id`, and the file written
// as `store_sound_file` writes it.
Json sound_entry(const SoundUpload& upload, std::string_view creator_id, std::string_view id);
Result<void> write_sound_file(const std::filesystem::path& data_dir, const SoundUpload& upload, std::string_view id);

// The entry appended to the working copy: the change `add_sound_entry`
// stages once its checks have passed.
Result<void> append_sound(CommunityDocument& working, const Json& sound);

// Under the lock: the checks again on the staged head, then the entry
// appended by a staged metadata edit; once that is decided, `snapshot_dirty`
// is set when it went through and `then` answers. `early`, when given, is
// that edit made ahead of the lock (server/early_change.hpp).
void add_sound_entry(ServerState& state, std::string_view member_id, const Json& sound, ChangeAnswer then,
                     std::optional<EarlyChange>* early = nullptr);

// Under the lock: the index of the first sound whose "id" is exactly `id`.
Result<std::size_t> find_sound(const CommunityState& document, std::string_view id);

// Under the lock: the element at `index` of the staged head removed by a
// staged metadata edit, answered as `add_sound_entry` is.
void remove_sound_entry(ServerState& state, std::size_t index, ChangeAnswer then);

inline constexpr std::int64_t kSoundNoticeLifetimeMs = 5'000;
inline constexpr std::int64_t kDefaultSoundDurationMs = 10'000;
inline constexpr std::int64_t kSoundRoomCooldownExtraMs = 500;
inline constexpr std::int64_t kSoundUserCooldownMs = 3'000;

// "soundboardPlay": the call ("roomId", "sessionId") and the sound
// ("soundId"); nothing is refused before the call is judged.
struct SoundPlayRequest {
    std::string room_id;
    std::string session_id;
    std::string sound_id;
};
Result<SoundPlayRequest> read_sound_play(const Json& message);

// A play of the connection's joined, unmuted voice session, under
// the lock at `now_ms`: the room and member cooldowns, then the notice to
// every joined, undeafened session of the room whose member may connect
// there and whose client declared "communityFeatures".
Result<void> play_sound(ServerState& state, const Id16& connection_id, std::string_view user_id,
                        const SoundPlayRequest& request, std::int64_t now_ms);

}  // namespace tw
