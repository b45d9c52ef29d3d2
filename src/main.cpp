// Program entry: builds the runtime, runs one command on it, shuts the
// runtime down and turns the outcome into the exit status.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "platform/env.hpp"
#include "platform/signals.hpp"
#include "startup/cli.hpp"

// The server's allocator (jemalloc) keeps no cache of freed blocks per
// thread: a thread that went idle after a burst of connections would keep
// what it freed resident, out of reach of the memory release loop, which
// returns the arenas' free pages. The arenas alone already cost the server
// far less time than glibc's allocator. Pages freed are returned by
// jemalloc's own background thread, not by whichever thread freed them last
// (it may hold the server lock). A host's MALLOC_CONF comes on top.
extern "C" {
const char* malloc_conf = "tcache:false,background_thread:true";
}

int main(int argc, char** argv) {
    // A peer that went away is an ordinary write error, for every command.
    tw::ignore_broken_pipe_signal();
    auto workers = tw::worker_count_from_environment();
    if (!workers) {
        std::cerr << workers.error().message << "\n";
        return 101;
    }
    auto runtime = tw::Runtime::build(*workers);
    if (!runtime) {
        std::cerr << runtime.error().message << "\n";
        return 101;
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = tw::parse_cli(args, tw::process_env);
    if (auto* exit = std::get_if<tw::CliExit>(&parsed)) {
        (exit->to_stderr ? std::cerr : std::cout) << exit->text << std::flush;
        return exit->status;
    }

    auto& rt = **runtime;
    auto outcome = rt.block_on([&rt, command = std::get<tw::Command>(std::move(parsed))]() mutable {
        return tw::run_command(rt, std::move(command));
    });
    // Everything the command started is stopped before the report is printed,
    // so the report follows every line printed during shutdown.
    rt.shutdown();
    if (!outcome) {
        std::cout << std::flush;
        std::cerr << tw::format_error_report(outcome.error()) << std::flush;
        return 1;
    }
    return 0;
}
