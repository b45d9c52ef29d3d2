#pragma once
// Waiting for what a test can only observe by looking again: a condition
// that another thread or process makes true, asked for until it holds or a
// generous bound passes.

#include <chrono>
#include <thread>

namespace twtest {

// Calls `holds` until it returns true (then true) or `limit` has passed
// (then false), pausing `pause` between calls.
template <class Condition>
bool eventually(Condition holds, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace twtest
