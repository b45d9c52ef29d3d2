#pragma once
// What the end-to-end benchmarks hold their latency targets against: a
// member who sends envelopes to a chat room of its own and times each
// acknowledgement, and a client that times "/health".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "loopback.hpp"
#include "raw_websocket.hpp"

namespace twbench {

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

class AcknowledgingMember {
public:
    // `room` is a chat room the member created.
    AcknowledgingMember(std::uint16_t port, const std::string& ticket, std::string room)
        : socket_(port, ticket), room_(std::move(room)) {}

    bool ok() const { return socket_.ok; }

    // Opens the room with its first event; false when that is refused.
    bool open() {
        const auto answer = exchange("init", "aW5pdA==");
        return answer && answer->find("success") != std::string::npos;
    }

    // The round trip of one envelope to its acknowledgement, in ms, then a
    // pause of 100 ms; negative when the answer was no success, nothing
    // when the member was disconnected.
    std::optional<double> acknowledge() {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = exchange("message", "bWVzc2FnZQ==");
        if (!answer) return std::nullopt;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return answer->find("success") != std::string::npos ? ms : -1.0;
    }

private:
    // The answer to an envelope of `kind`, other messages passed over.
    std::optional<std::string> exchange(const char* kind, const char* data) {
        const std::string id = tw::new_uuid_v4();
        const tw::Json envelope = {{"type", "envelope"}, {"kind", kind}, {"id", id}, {"roomId", room_}, {"data", data}};
        if (!socket_.send_text(envelope.dump())) return std::nullopt;
        while (true) {
            std::string text = socket_.next_text();
            if (text.empty()) return std::nullopt;
            if (text.find("\"eventId\":\"" + id + "\"") != std::string::npos) return text;
        }
    }

    RawWebSocket socket_;
    std::string room_;
};

// The time of each "/health" answer, asked every 100 ms until `stop`.
struct HealthTimes {
    std::vector<double> ms;
    int failures = 0;

    void run(std::uint16_t port, const std::atomic<bool>& stop) {
        while (!stop) {
            const auto start = std::chrono::steady_clock::now();
            if (health_answer(port).starts_with("HTTP/1.1 200"))
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            else
                ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

}  // namespace twbench
