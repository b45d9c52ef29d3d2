#pragma once
// Checkpoints of the store's write-ahead log, off the writers' way. The
// writing connection no longer copies the log into the database file inside
// a commit (where a group of envelopes, or a change made under the server
// lock, would wait for that copy and its syncs); a thread of its own runs a
// passive checkpoint on a second connection whenever the log has grown by
// its threshold since the last one. A passive checkpoint neither waits for
// the writers nor holds them up, and one that fails loses nothing: every
// commit is already in the log.
//
// The threshold is `kCheckpointFrames`, or `kCommitsPerPass` of the largest
// commits seen when that is more: a community whose state row is several
// megabytes writes the row's pages again with each change, and a pass copies
// each page once however many commits wrote it since the last pass, so the
// disk copies that row once per few changes rather than once per change.
// The largest commits are those since the pass before last was asked for,
// so a one-off large commit raises the threshold for a pass or two; it is
// never more than `kCheckpointFramesMost`.
//
// The log starts over only when a write begins with all of it copied, which
// steady commits can keep from happening: each pass finds a few new frames.
// A pass that leaves at most `kCheckpointFramesLeft` frames uncopied is
// followed by one that holds the writers off for those few, so the log
// starts over at about its threshold and is then written in place
// rather than grown (a sync of a growing file also syncs its new size). So
// is a pass that copied all it found, when the log then grows instead of
// starting over: a commit that began before the pass ended wrote after it
// (not a pass that held the writers: then a reader keeps the log, and another
// pass would not let it start over either).
// Once the log holds `kCheckpointPassesHeld` thresholds, every pass holds the
// writers, so it cannot grow without bound. A pass holds them only for a
// few frames, though: when many are uncopied (a commit of a large row came
// since the last pass) a pass without them copies first, and the writers
// are held after it only if nothing committed meanwhile; a log twice that
// size is copied with the writers held however much of it is left.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tw {

// SQLite's own threshold for its automatic checkpoint.
inline constexpr int kCheckpointFrames = 1000;
inline constexpr int kCheckpointFramesLeft = kCheckpointFrames / 4;
// The largest commits a threshold holds at least, and its bound (32 MiB of
// 4 KiB pages).
inline constexpr int kCommitsPerPass = 4;
inline constexpr int kCheckpointFramesMost = 8 * kCheckpointFrames;
// Thresholds in the log from which every pass holds the writers.
inline constexpr int kCheckpointPassesHeld = 4;
inline constexpr int kCheckpointFramesHeld = kCheckpointPassesHeld * kCheckpointFrames;

class LogCheckpointer {
public:
    // `writers` is held by every writer of `database`.
    LogCheckpointer(std::filesystem::path database, std::mutex* writers);
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Called after each commit with the frames in the log; never waits.
    void log_grew(int frames) noexcept;
    // Ends the thread after the pass under way, if any, and closes its
    // connection. Idempotent.
    void stop() noexcept;
    // Whether a pass is asked for or under way.
    bool pass_due() const;
    // Passes completed.
    std::size_t passes() const;

private:
    void run();
    // The log's growth that asks for a pass; under `mutex_`.
    int threshold() const;

    const std::filesystem::path database_;
    std::mutex* const writers_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    // The next pass holds the writers: the last one left only a few frames.
    bool finishing_ = false;
    // The last pass copied the whole log it found: the next commit starts
    // it over, unless it began before the pass ended.
    bool copied_all_ = false;
    bool stopping_ = false;
    // The log's frames when the last pass was asked for, and after it.
    int asked_frames_ = 0;
    int log_frames_ = 0;
    // The log's frames in the database file after the last pass.
    int copied_frames_ = 0;
    // The frames of the largest commit since the last pass was asked for,
    // and of the largest between the one before and that one.
    int largest_commit_ = 0;
    int largest_before_ = 0;
    bool reported_ = false;
    std::size_t passes_ = 0;
    std::thread thread_;
};

}  // namespace tw
