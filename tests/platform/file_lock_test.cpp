/*
 * Checks that a lock file has one holder at a time, within a process and across a fork, and that
 * the lock lasts as long as the FileLock that owns it.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tw {
namespace {

constexpr const char* kHeld = "Another process owns this instance";
constexpr const char* kHeldCause = "Resource temporarily unavailable (os error 11)";

TEST(FileLock, SecondLockFailsUntilTheFirstIsReleased) {
    twtest::TempDir dir;
    const auto path = dir.path() / "community.lock";
    std::optional<FileLock> first;
    {
        auto lock = FileLock::try_lock(path);
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        // Moved into an optional so that the lock outlives this block and can be destroyed on
        // demand below.
        first.emplace(std::move(*lock));
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The refusal must hold within the same process too, where classic POSIX record locks would
    // not conflict.
    auto second = FileLock::try_lock(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, kHeld);
    EXPECT_EQ(second.error().causes, std::vector<std::string>{kHeldCause});

    // Moving keeps the lock held.
    FileLock moved = std::move(*first);
    // Destroys the moved-from object, which must not release the lock that moved now owns.
    first.reset();
    EXPECT_FALSE(FileLock::try_lock(path).has_value());

    // Assigning another lock over moved releases the one it held, so the first path can be locked
    // again.
    moved = std::move(*FileLock::try_lock(dir.path() / "other.lock"));
    EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, AnotherProcessIsRefusedAtOnce) {
    twtest::TempDir dir;
    const auto path = dir.path() / "community.lock";
    auto lock = FileLock::try_lock(path);
    ASSERT_TRUE(lock.has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit status, 0 for the expected refusal. _exit skips
        // destructors and exit handlers, so the child does not remove the directory the parent
        // still uses.
        auto attempt = FileLock::try_lock(path);
        ::_exit(!attempt.has_value() && attempt.error().message == kHeld ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileLock, KeepsExistingContentAndReportsOpenErrors) {
    twtest::TempDir dir;
    const auto path = dir.path() / "community.lock";
    // Content written beforehand shows that taking the lock does not truncate the file.
    std::ofstream(path) << "left alone";
    {
        auto lock = FileLock::try_lock(path);
        ASSERT_TRUE(lock.has_value());
    }
    EXPECT_EQ(twtest::read_text(path), "left alone");

    auto missing = FileLock::try_lock(dir.path() / "missing" / "community.lock");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tw
