#pragma once
// A child program started from an already opened executable, with its
// standard input and output piped to us and its standard error discarded.
// It runs in a process group of its own and is killed and reaped when the
// handle goes away, so no copy outlives its owner or lingers as a zombie.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tw {

class ChildProcess {
public:
    // Executes the file open at `executable` (the very bytes that were
    // read through that descriptor) with no arguments, in the server's
    // working directory and environment minus the variables named in
    // `withheld`. Fails with the system's text when it cannot be started.
    static Result<ChildProcess> launch(int executable, const std::vector<std::string>& withheld);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The pipe ends; the caller takes ownership of each with take_*.
    int take_stdin();
    int take_stdout();
    // A new descriptor that becomes readable once the child has ended; the
    // caller owns it.
    Result<int> open_exit_notice() const;

private:
    ChildProcess(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

}  // namespace tw
