/*
 * Starts programs with their standard streams on pipes and gathers what they print. spawn() does
 * the fork and exec for both run_process, which blocks until the output ends or time runs out, and
 * ChildProcess, which leaves the child running. A ChildProcess has no reader thread: its pipes are
 * drained only while one of its waiting or output methods runs. Each child leads its own process
 * group, so a forced kill also reaches processes it started in that group.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace twtest {

namespace {

using Clock = std::chrono::steady_clock;

// Splits at the first '=', so "A=b=c" becomes A with the value "b=c". An entry without '=' is
// dropped.
std::vector<std::string> build_env(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// The parent's side of a started child. The caller must close the three descriptors and reap
// `pid`.
struct Spawned {
    pid_t pid;
    int in_fd, out_fd, err_fd;
};

Spawned spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& cwd) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps spare pipe ends out of the started program. If it inherited the write
    // end of its own input pipe, it would never see end of file on standard input.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // All strings and pointer arrays are built before fork: in a process with several threads,
    // allocating between fork and exec could block on a lock another thread held. The arrays point
    // into env_strings and argv_copy, which must therefore outlive the exec.
    auto env_strings = build_env(env);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive the exec.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Makes the child a group leader, which is what lets kill(-pid) work later.
        setpgid(0, 0);
        // The child leaves through _exit, so the parent's exit handlers and buffered output do not
        // run a second time. Status 126 means the directory could not be entered, 127 that the
        // program could not be started.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends. While it held a write end, reading the output would
    // never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Reads what is available from the open descriptors into the buffers,
// waiting at most `timeout`; closes and clears a descriptor at end of file.
void pump_fds(int& out_fd, std::string& out, int& err_fd, std::string& err, std::chrono::milliseconds timeout) {
    pollfd fds[2];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (n == 0) {
        // With both pipes closed there is nothing to poll, and the short sleep keeps a caller's
        // loop from spinning.
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
        return;
    }
    if (poll(fds, n, static_cast<int>(timeout.count())) <= 0) return;
    for (int i = 0; i < n; ++i) {
        // A hang-up can arrive with data still in the pipe, so it leads to a read as well. The
        // descriptor is closed only when read returns nothing more.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        // One read per descriptor and call, so callers loop to get everything.
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == out_fd;
        if (got > 0) {
            (is_out ? out : err).append(buf, static_cast<std::size_t>(got));
        } else {
            close(fds[i].fd);
            (is_out ? out_fd : err_fd) = -1;
        }
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& cwd,
                          std::chrono::milliseconds timeout, const std::string& input) {
    // Process-wide: writing to a child that has already exited then fails with an error instead of
    // killing the test.
    signal(SIGPIPE, SIG_IGN);
    Spawned s = spawn(argv, env, cwd);
    if (!input.empty()) {
        ssize_t ignored = write(s.in_fd, input.data(), input.size());
        (void)ignored;
    }
    // Gives the child end of file on standard input.
    close(s.in_fd);
    ProcessResult r;
    auto deadline = Clock::now() + timeout;
    // Runs until both output pipes reach end of file, not until the child exits; the exit is
    // collected afterwards by waitpid.
    while (s.out_fd >= 0 || s.err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(-s.pid, SIGKILL);
            // Covers a child that has not yet reached setpgid, when its group does not exist and
            // the first kill finds nothing.
            kill(s.pid, SIGKILL);
            break;
        }
        pump_fds(s.out_fd, r.out, s.err_fd, r.err, std::min(left, std::chrono::milliseconds(200)));
    }
    if (s.out_fd >= 0) close(s.out_fd);
    if (s.err_fd >= 0) close(s.err_fd);
    int raw = 0;
    // Reaps the child after a time-out too, so no zombie stays behind. Output read before the
    // time-out is kept in the result.
    waitpid(s.pid, &raw, 0);
    r.status = decode_status(raw);
    return r;
}

ProcessResult run_server(const std::vector<std::string>& args, const EnvChanges& env, const std::filesystem::path& cwd) {
    std::vector<std::string> argv{TW_SERVER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env, cwd);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& cwd) {
    ::signal(SIGPIPE, SIG_IGN);
    Spawned s = spawn(argv, env, cwd);
    // The child gets no input: its first read sees end of file.
    close(s.in_fd);
    pid_ = s.pid;
    out_fd_ = s.out_fd;
    err_fd_ = s.err_fd;
}

ChildProcess::~ChildProcess() {
    // An empty status_ means the child has not been reaped, so pid_ still belongs to it and cannot
    // have been reused.
    if (!status_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) { pump_fds(out_fd_, out_, err_fd_, err_, timeout); }

// Searches before it checks the time, so data from the last pump still counts. Nothing is
// consumed: the same call finds the same line again unless `from` moves on. For "a\nport 80\nb"
// and the needle "port", start is 2 and end is 9, giving "port 80". If the line break has not
// arrived yet, the line is returned as far as it goes.
std::optional<std::string> ChildProcess::wait_for(std::string& buf, const std::string& needle,
                                                  std::chrono::milliseconds timeout, std::size_t from) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto pos = buf.find(needle, from);
        if (pos != std::string::npos) {
            auto start = buf.rfind('\n', pos);
            start = start == std::string::npos ? 0 : start + 1;
            auto end = buf.find('\n', pos);
            return buf.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // With both pipes closed no more text can come, so waiting out the time would be
        // pointless.
        if (out_fd_ < 0 && err_fd_ < 0) return std::nullopt;
        pump(std::min(left, std::chrono::milliseconds(100)));
    }
}

std::optional<std::string> ChildProcess::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout,
                                                         std::size_t from) {
    return wait_for(out_, needle, timeout, from);
}
std::optional<std::string> ChildProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(err_, needle, timeout, 0);
}

// Reaches the child alone, unlike the destructor, which kills the whole group.
void ChildProcess::signal(int sig) { kill(pid_, sig); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = Clock::now() + timeout;
    while (true) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // Collect what is left in the pipes.
            while (out_fd_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(100));
            status_ = decode_status(raw);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Keeps reading while it waits, since a child blocked on a full pipe could never exit.
        pump(std::chrono::milliseconds(20));
    }
}

// Takes in at most one read of what is ready, without waiting, and returns everything captured
// since the start.
std::string ChildProcess::out() {
    pump(std::chrono::milliseconds(0));
    return out_;
}
std::string ChildProcess::err() {
    pump(std::chrono::milliseconds(0));
    return err_;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace twtest
