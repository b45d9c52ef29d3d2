/*
 * Checks the file helpers against real files in temporary directories, including the exact system
 * error texts they report. Failures are real ones: existing or missing paths, directories in place
 * of files, and a process file size limit that stops a write part-way. After a replacement, the
 * tests list the whole directory, so a temporary file left behind would be noticed.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <vector>

#include "support/process.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no specified order, which lets callers compare against a
// fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask keeps the setuid, setgid and sticky bits as well, so a stray one would make a
// comparison with 0600 fail.
unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The stream is a temporary, so the file is flushed and closed by the time the function returns.
void write_plain(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Makes writes past `bytes` fail with EFBIG for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Exceeding the limit raises SIGXFSZ, which ends the process by default; with the signal
        // ignored, write returns EFBIG instead. The signal stays ignored after the object is gone.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one back without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST(WriteNewFile, CreatesWithModeAndContent) {
    twtest::TempDir dir;
    const auto path = dir.path() / "server.json";
    bool created = false;
    ASSERT_TRUE(write_new_file(path, "{}\n", 0600, created).has_value());
    EXPECT_TRUE(created);
    EXPECT_EQ(twtest::read_text(path), "{}\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(WriteNewFile, RefusesAnythingExistingAndLeavesItUnchanged) {
    twtest::TempDir dir;
    const auto path = dir.path() / "server.json";
    write_plain(path, "original");
    bool created = false;
    auto r = write_new_file(path, "replacement", 0600, created);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File exists (os error 17)");
    EXPECT_FALSE(created);
    EXPECT_EQ(twtest::read_text(path), "original");

    // A directory of that name counts as existing too and gives the same error as a file.
    fs::create_directory(dir.path() / "sub");
    r = write_new_file(dir.path() / "sub", "x", 0600, created);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File exists (os error 17)");
    EXPECT_FALSE(created);

    r = write_new_file(dir.path() / "missing" / "f", "x", 0600, created);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(created);
}

TEST(WriteNewFile, FailedWriteReportsTheFileAsCreated) {
    twtest::TempDir dir;
    const auto path = dir.path() / "setup-code.txt";
    bool created = false;
    Result<void> r;
    {
        // The limit applies to the whole process, so the block ends it before the checks. Of the
        // 100 bytes only the first 8 fit.
        FileSizeLimit limit(8);
        r = write_new_file(path, std::string(100, 'x'), 0600, created);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
    // created is true even though the call failed, which tells the caller that the partial file is
    // its own and not one that was there before.
    EXPECT_TRUE(created);
    EXPECT_TRUE(fs::exists(path));
}

TEST(AtomicReplace, ReplacesOrCreatesAndLeavesNoTemporaryFile) {
    twtest::TempDir dir;
    const auto path = dir.path() / "community.enc";
    // The old text is longer than the new one, so any remainder of it would show. The mode is set
    // to 0644 to prove that the result gets the default 0600 and does not inherit the old mode.
    write_plain(path, "old contents, longer than the new ones");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(atomic_replace(path, "new").has_value());
    EXPECT_EQ(twtest::read_text(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);

    const auto fresh = dir.path() / "community.tw01-backup.enc";
    ASSERT_TRUE(atomic_replace(fresh, "backup", 0600, ".backup.tmp").has_value());
    EXPECT_EQ(twtest::read_text(fresh), "backup");

    ASSERT_TRUE(atomic_replace(dir.path() / "noext", "", 0644).has_value());
    EXPECT_EQ(twtest::read_text(dir.path() / "noext"), "");
    // Only the owner's bits are compared, as the umask can take away the others from 0644.
    EXPECT_EQ(mode_of(dir.path() / "noext") & 0600, 0600u);

    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"community.enc", "community.tw01-backup.enc", "noext"}));
}

TEST(AtomicReplace, FailureRemovesTheTemporaryAndKeepsTheTarget) {
    twtest::TempDir dir;
    // A non-empty directory cannot be renamed over.
    const auto blocked = dir.path() / "community.enc";
    fs::create_directory(blocked);
    write_plain(blocked / "inside", "x");
    auto r = atomic_replace(blocked, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
    // Only the blocked directory is listed, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"community.enc"});

    // A write that fails part-way.
    const auto target = dir.path() / "marker.enc";
    write_plain(target, "kept");
    {
        // The new content goes to a temporary file first, so hitting the limit at 8 bytes happens
        // before the target is touched.
        FileSizeLimit limit(8);
        r = atomic_replace(target, std::string(100, 'x'));
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
    EXPECT_EQ(twtest::read_text(target), "kept");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"community.enc", "marker.enc"}));
}

TEST(ReadFile, ReadsWholeFilesAndReportsSystemErrors) {
    twtest::TempDir dir;
    // 3 MiB plus 17 bytes, so the length is no round multiple of a buffer size. Since 7 is odd, i
    // * 7 runs through all 256 byte values, zero and line breaks included, so text handling or a
    // shifted block would show.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    write_plain(dir.path() / "big", big);
    write_plain(dir.path() / "empty", "");
    EXPECT_EQ(read_file(dir.path() / "big").value(), big);
    EXPECT_EQ(read_file(dir.path() / "empty").value(), "");

    auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto directory = read_file(dir.path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

TEST(ReadFileLimited, RefusesPastTheLimit) {
    twtest::TempDir dir;
    const auto path = dir.path() / "f";
    write_plain(path, std::string(1000, 'a'));
    // The limit is inclusive: 1000 bytes pass at 1000 and are refused at 999.
    EXPECT_EQ(read_file_limited(path, 1000).value().size(), 1000u);
    auto r = read_file_limited(path, 999);
    ASSERT_FALSE(r.has_value());
    // The helper's own refusal carries no "(os error 27)", which sets it apart from the system's
    // EFBIG text.
    EXPECT_EQ(r.error().message, "File too large");
    // A limit of 0 means no bytes at all, not unlimited.
    EXPECT_EQ(read_file_limited(path, 0).error().message, "File too large");
    // Files that report no length, like those under /proc, are bounded by
    // what is read.
    EXPECT_FALSE(read_file_limited("/proc/self/maps", 1).has_value());
}

TEST(SyncDirectoryAndFreeSpace, WorkOnRealDirectories) {
    twtest::TempDir dir;
    EXPECT_TRUE(sync_directory(dir.path()).has_value());
    EXPECT_EQ(sync_directory(dir.path() / "missing").error().message, "No such file or directory (os error 2)");
    auto space = free_space(dir.path());
    ASSERT_TRUE(space.has_value());
    // Needs a temporary directory on a file system that has some room left.
    EXPECT_GT(*space, 0u);
    EXPECT_EQ(free_space(dir.path() / "missing").error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tw
