#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace tw {

namespace {

void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_if_open(read);
        close_if_open(write);
    }
};

Result<void> open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
    pipe.read = fds[0];
    pipe.write = fds[1];
    return {};
}

// Runs in the forked child, so only async-signal-safe calls: reports errno
// on `report` when the program cannot be executed.
[[noreturn]] void become_child(int executable, int in, int out, int report, char* const* argv, char* const* envp) {
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // The server ignores SIGPIPE; the child decides for itself.
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    int err = 0;
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) {
        err = errno;
    } else {
        ::fexecve(executable, argv, envp);
        err = errno;
    }
    [[maybe_unused]] const auto written = ::write(report, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

Result<ChildProcess> ChildProcess::launch(int executable, const std::vector<std::string>& withheld) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> kept;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (std::find(withheld.begin(), withheld.end(), name) == withheld.end()) kept.emplace_back(text);
    }
    std::vector<char*> envp;
    for (auto& text : kept) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string name = "tessellwind-relay";
    std::array<char*, 2> argv = {name.data(), nullptr};

    Pipe in, out, report;
    if (auto made = open_pipe(in); !made) return fail(std::move(made.error()));
    if (auto made = open_pipe(out); !made) return fail(std::move(made.error()));
    if (auto made = open_pipe(report); !made) return fail(std::move(made.error()));

    const pid_t pid = ::fork();
    if (pid < 0) return fail(system_error_text(errno));
    if (pid == 0) become_child(executable, in.read, out.write, report.write, argv.data(), envp.data());
    // Set from both sides, so the group exists whichever runs first.
    ::setpgid(pid, pid);
    ChildProcess child(pid, std::exchange(in.write, -1), std::exchange(out.read, -1));
    close_if_open(report.write);
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report.read, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) return fail(system_error_text(err));
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)) {}

ChildProcess::~ChildProcess() {
    close_if_open(stdin_);
    close_if_open(stdout_);
    if (pid_ <= 0) return;
    // A child that has already ended is a zombie until reaped here, so its
    // id and group are still ours to signal.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int ChildProcess::take_stdin() { return std::exchange(stdin_, -1); }

int ChildProcess::take_stdout() { return std::exchange(stdout_, -1); }

Result<int> ChildProcess::open_exit_notice() const {
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd < 0) return fail(system_error_text(errno));
    return static_cast<int>(fd);
}

}  // namespace tw
