#pragma once
// The gates of a benchmark: each is printed beside its figures with PASS or
// FAILED, the last line names the ones missed, and the process exits 1 when
// any was missed, so a script running the benchmarks sees a miss.

#include <cstdio>
#include <string>
#include <vector>

namespace twbench {

class Gates {
public:
    // "PASS" or "FAILED" for the gate `name`, which is remembered as missed
    // when `met` is false.
    const char* mark(const std::string& name, bool met) {
        if (!met) missed_.push_back(name);
        return met ? "PASS" : "FAILED";
    }

    // Prints the verdict over every gate marked; the process's exit status.
    int finish() const {
        if (missed_.empty()) {
            std::printf("gates: all PASS\n");
            return 0;
        }
        std::string names;
        for (const auto& name : missed_) names += (names.empty() ? "" : ", ") + name;
        std::printf("gates FAILED: %s\n", names.c_str());
        return 1;
    }

private:
    std::vector<std::string> missed_;
};

}  // namespace twbench
