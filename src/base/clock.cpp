#include "base/clock.hpp"

namespace tw {

namespace {

class SteadyClock final : public MonotonicClock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const MonotonicClock& steady_monotonic_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace tw
