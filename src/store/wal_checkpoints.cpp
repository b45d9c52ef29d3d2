#include "store/wal_checkpoints.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "store/sqlite.hpp"

namespace tw {

namespace {

// A log past this many thresholds is copied with the writers held, however
// much of it is uncopied (see `run`).
constexpr int kCheckpointPassesBound = 2 * kCheckpointPassesHeld;

// Changes whenever another connection commits.
std::optional<std::int64_t> data_version(sql::Connection& connection) {
    auto statement = connection.prepare("PRAGMA data_version");
    if (!statement || !statement->step_one_row()) return std::nullopt;
    auto version = statement->column_int64(0);
    if (!version) return std::nullopt;
    return *version;
}

}  // namespace

LogCheckpointer::LogCheckpointer(std::filesystem::path database, std::mutex* writers)
    : database_(std::move(database)), writers_(writers), thread_([this] { run(); }) {}

LogCheckpointer::~LogCheckpointer() { stop(); }

int LogCheckpointer::threshold() const {
    const int largest = std::max(largest_commit_, largest_before_);
    return std::clamp(kCommitsPerPass * largest, kCheckpointFrames, kCheckpointFramesMost);
}

void LogCheckpointer::log_grew(int frames) noexcept {
    {
        std::lock_guard lock(mutex_);
        // A log that started over counts from its beginning again.
        const bool started_over = frames < asked_frames_ || frames < log_frames_;
        if (started_over) {
            asked_frames_ = copied_frames_ = 0;
            copied_all_ = false;
        }
        // The first report tells the log's size, not a commit's.
        if (std::exchange(reported_, true))
            largest_commit_ = std::max(largest_commit_, started_over ? frames : frames - log_frames_);
        log_frames_ = frames;
        if (due_) return;
        if (std::exchange(copied_all_, false) && frames > copied_frames_) {
            // Grown past a pass that copied it all: the few frames since are
            // copied with the writers held, and the next commit starts over.
            due_ = finishing_ = true;
        } else {
            const int grown = threshold();
            if (frames < grown || frames - asked_frames_ < grown) return;
            due_ = true;
            asked_frames_ = frames;
            largest_before_ = std::exchange(largest_commit_, 0);
        }
    }
    wake_.notify_one();
}

void LogCheckpointer::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool LogCheckpointer::pass_due() const {
    std::lock_guard lock(mutex_);
    return due_;
}

std::size_t LogCheckpointer::passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
}

void LogCheckpointer::run() {
    std::optional<sql::Connection> connection;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return due_ || stopping_; });
        if (stopping_) break;
        const int grown = threshold();
        bool hold_writers = (finishing_ || log_frames_ >= kCheckpointPassesHeld * grown) && writers_ != nullptr;
        // Held without a pass before it: for a few frames, or a log past its
        // bound.
        const bool hold_at_once =
            log_frames_ - copied_frames_ <= kCheckpointFramesLeft || log_frames_ >= kCheckpointPassesBound * grown;
        lock.unlock();
        if (!connection) {
            auto opened = sql::Connection::open(database_, sql::Connection::Mode::read_write);
            // A connection finds the log at its first read; until then it
            // has no log to copy.
            Result<void> read = opened ? opened->execute_batch("SELECT 1 FROM sqlite_master LIMIT 1")
                                       : Result<void>(fail(std::move(opened.error())));
            if (read)
                connection.emplace(std::move(*opened));
            else
                log_failure("log checkpoint", read.error());
        }
        std::optional<std::pair<int, int>> frames;
        if (connection) {
            std::unique_lock<std::mutex> writing;
            std::optional<Result<std::pair<int, int>>> copied;
            if (hold_writers && !hold_at_once) {
                // A pass that holds the writers makes every commit wait for
                // it, so it is kept to a few frames: when many are uncopied
                // (a commit of a large row came since the last pass), a pass
                // without them copies first, and the writers are held only
                // when nothing committed during it, for what it left.
                const auto version = data_version(*connection);
                copied = connection->checkpoint_passive();
                if (*copied && version) {
                    writing = std::unique_lock(*writers_);
                    if (data_version(*connection) == version) copied.reset();
                    else writing.unlock();
                }
                hold_writers = writing.owns_lock();
            } else if (hold_writers) {
                writing = std::unique_lock(*writers_);
            }
            if (!copied) copied = connection->checkpoint_passive();
            if (*copied)
                frames = **copied;
            else
                log_failure("log checkpoint", copied->error());
        }
        lock.lock();
        ++passes_;
        // What was committed during the pass (the pass counts the log as it
        // found it; the commits since told `log_grew`) is copied at once, so
        // that the log can start over; a pass that got no further (a reader
        // holds the rest) waits for more frames.
        const int in_log = frames ? std::max(frames->first, log_frames_) : log_frames_;
        due_ = frames && frames->second < in_log && frames->second > copied_frames_;
        finishing_ = due_ && in_log - frames->second <= kCheckpointFramesLeft;
        // After a pass that held the writers nothing began meanwhile: a log
        // that grows rather than starting over is kept by a reader, which
        // another pass would not move, and a pass held at each commit while
        // it reads would cost every commit a wait and a sync.
        copied_all_ = frames && frames->second >= in_log && !hold_writers;
        copied_frames_ = frames ? frames->second : 0;
        log_frames_ = in_log;
    }
    lock.unlock();
    connection.reset();
}

}  // namespace tw
