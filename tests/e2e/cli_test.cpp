// The command line as a user meets it: exit statuses and streams of the real
// binary.

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using twtest::run_server;

TEST(CommandLine, StatusesAndStreams) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool output_on_stdout;  // else on stderr
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, true},
        {{"-V"}, 0, true},
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"help"}, 0, true},
        {{"serve", "--help"}, 0, true},
        {{}, 2, false},
        {{"launch"}, 2, false},
        {{"check-store", "--config", "a", "--config", "b"}, 2, false},
        {{"serve", "--port", "65536"}, 2, false},
        {{"serve", "--host", "localhost"}, 2, false},
        {{"stage-update", "--manifest-url", "https://h/m", "--key", "k", "--target", "t", "--minimum-sequence",
          "18446744073709551616", "--destination", "d"},
         2, false},
    };
    for (const auto& c : cases) {
        auto r = run_server(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
        if (c.output_on_stdout) {
            EXPECT_FALSE(r.out.empty()) << shown;
            EXPECT_TRUE(r.err.empty()) << shown;
        } else {
            EXPECT_TRUE(r.out.empty()) << shown;
            EXPECT_FALSE(r.err.empty()) << shown;
            EXPECT_EQ(r.err.find("Error: "), std::string::npos) << shown;
        }
    }
    EXPECT_EQ(run_server({"--version"}).out, "tessellwind-server 0.2.0-rc.32\n");
}

TEST(CommandLine, BadWorkerCountStopsBeforeTheCommandLine) {
    for (std::string value : {"0", "-1", "4a", "", "abc"}) {
        // Even a request for the version is not answered.
        auto r = run_server({"--version"}, {{"TESSELLWIND_WORKER_THREADS", value}});
        EXPECT_EQ(r.status, 101) << value;
        EXPECT_TRUE(r.out.empty()) << value;
        EXPECT_NE(r.err.find("TESSELLWIND_WORKER_THREADS"), std::string::npos) << r.err;
    }
    for (std::string value : {"4", "+4", "1"}) {
        auto r = run_server({"--version"}, {{"TESSELLWIND_WORKER_THREADS", value}});
        EXPECT_EQ(r.status, 0) << value << r.err;
    }
}

TEST(CommandLine, CommandFailuresUseTheErrorReport) {
    // Refused before any request is made, so nothing leaves the machine.
    auto r = run_server({"stage-update", "--manifest-url", "http://127.0.0.1:1/m", "--key", "k", "--target", "t",
                         "--minimum-sequence", "1", "--destination", "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
