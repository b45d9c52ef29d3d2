#pragma once
// Shared set-up for the store benchmarks: a scratch directory, a store, and
// events shaped like members' encrypted envelopes.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "platform/file_lock.hpp"
#include "store/store.hpp"

namespace twbench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A directory removed on exit, under the first argument or the system's
// temporary directory: run the benchmark on the file system it should measure.
class ScratchDir {
public:
    ScratchDir(int argc, char** argv) {
        const std::filesystem::path parent = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
        path_ = parent / ("tw-bench-" + tw::new_uuid_v4());
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline tw::Json envelope_event(std::uint64_t n, std::size_t rooms = 20) {
    const std::string room = "room-" + std::to_string(n % rooms);
    return tw::Json{{"id", tw::new_uuid_v4()},
                    {"roomId", room},
                    {"sequence", n / rooms + 1},
                    {"kind", "message"},
                    {"senderId", "tw_" + std::string(64, 'a' + static_cast<char>(n % 7))},
                    {"senderDeviceId", "device-" + std::to_string(n % 50)},
                    {"ciphertext", std::string(320, 'Q')},
                    {"createdAt", "2026-01-01T00:00:00.000Z"}};
}

inline tw::Store open_store_in(const std::filesystem::path& dir, const std::string& name) {
    const auto base = dir / name / "community.enc";
    std::filesystem::create_directories(base.parent_path());
    auto lock = tw::FileLock::try_lock(base.parent_path() / "community.lock");
    if (!lock) {
        std::fprintf(stderr, "lock: %s\n", lock.error().message.c_str());
        std::exit(1);
    }
    tw::Json first = {{"id", "bench"}, {"name", "Bench"}, {"rooms", tw::Json::array()}};
    for (int i = 0; i < 20; ++i)
        first["rooms"].push_back(tw::Json{{"id", "room-" + std::to_string(i)}, {"name", "room"}, {"position", i}});
    auto store = tw::open_store(base, tw::Bytes(32, 5), first, std::move(*lock));
    if (!store) {
        std::fprintf(stderr, "open: %s\n", store.error().message.c_str());
        std::exit(1);
    }
    return std::move(*store);
}

// Adds `count` events in one change.
inline void add_events(tw::Store& store, std::size_t count) {
    tw::CommunityDocument next = store.document();
    const auto first = next.events.size();
    for (std::size_t i = 0; i < count; ++i) next.events.push_back(envelope_event(first + i));
    auto committed = tw::commit_change(store, std::move(next));
    if (!committed) {
        std::fprintf(stderr, "populate: %s\n", committed.error().message.c_str());
        std::exit(1);
    }
}

}  // namespace twbench
