#pragma once
// Test helpers that run the real binaries as child processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace twtest {

// Environment changes for a child: a value sets the variable, nullopt
// removes it. Everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
    // Exit status, or 128 + signal number when the child was killed.
    int status = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs argv[0] (a path) to completion, feeding `input` on standard input.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          const std::filesystem::path& cwd = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          const std::string& input = {});

// Shorthand for the server binary under test.
ProcessResult run_server(const std::vector<std::string>& args, const EnvChanges& env = {},
                         const std::filesystem::path& cwd = {});

// A long-running child whose standard output and error are captured
// continuously. Killed with SIGKILL when destroyed, if still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {},
                 const std::filesystem::path& cwd = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard output holds a line containing `needle` at or
    // after its byte `from` (what came before was already looked at); returns
    // that line, or nullopt when the time runs out or the child exits first.
    std::optional<std::string> wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout,
                                               std::size_t from = 0);
    std::optional<std::string> wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);
    void signal(int sig);
    // Waits for the exit; nullopt on time-out (the child is left running).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out();
    std::string err();

private:
    void pump(std::chrono::milliseconds timeout);
    std::optional<std::string> wait_for(std::string& buf, const std::string& needle, std::chrono::milliseconds timeout,
                                        std::size_t from);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);

}  // namespace twtest
