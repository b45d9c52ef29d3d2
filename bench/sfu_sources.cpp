// One SFU peer making up sources without end, against the built relay: a
// peer of a two-peer room sends authentic SRTP packets (300,000 by default),
// each from a source never seen before; as the baseline, in the same run and
// at the same pace (20,000 a second, well below what one thread takes), it
// first sends as many from the one source its offer declares. Printed for
// both phases: the relay's CPU-seconds and how much its resident memory
// grew. Then a third peer joins, connects and must hear both others.
// Gates, each printed with PASS or FAILED: the made-up sources cost at most
// 1.5 times the baseline's CPU, grow the relay's memory by less than 8 MiB,
// and the third peer hears the room.
//
// Usage: bench_sfu_sources [packets [relay binary]]   (defaults 300000 and
// the built relay; another binary shows an earlier build's figures). Exit
// status 0 when the gates hold, 1 otherwise.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gates.hpp"
#include "relay/sfu_client.hpp"
#include "sfu_relay.hpp"

namespace {

using namespace std::chrono_literals;
using twbench::die;

constexpr std::uint32_t kDeclared = 0x5eed0001;
constexpr int kPerSecond = 20'000;
constexpr int kPerBurst = 500;

struct Phase {
    double cpu = 0;
    long rss_growth_kib = 0;
};

// Sends `count` datagrams made by `make` from the first client at the
// benchmark's pace and measures the relay meanwhile, and for a moment after.
// Every client keeps its connection's consent fresh.
template <class Make>
Phase paced(pid_t relay, const std::vector<twtest::SfuClient*>& clients, int count, Make make) {
    const long rss = twbench::status_kib(relay, "VmRSS");
    const double cpu = twbench::thread_cpu_seconds(relay);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (i % kPerBurst == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kPerSecond));
        if (i % kPerSecond == 0) {
            for (auto* client : clients) client->check(false);
        }
        clients.front()->send_raw(make(i));
    }
    std::this_thread::sleep_for(300ms);
    return {twbench::thread_cpu_seconds(relay) - cpu, twbench::status_kib(relay, "VmRSS") - rss};
}

// The slots `listener` hears within a second while `speakers` say a few
// packets each.
std::set<int> heard(twtest::SfuClient& listener, const std::vector<twtest::SfuClient*>& speakers,
                    const std::vector<std::uint32_t>& sources) {
    const std::vector<std::uint8_t> payload(60, 7);
    for (std::uint16_t n = 0; n < 5; ++n) {
        for (std::size_t s = 0; s < speakers.size(); ++s) {
            speakers[s]->send_rtp(static_cast<std::uint16_t>(60000 + n), 960u * n, payload, false, 111, sources[s]);
        }
        std::this_thread::sleep_for(20ms);
    }
    std::set<int> slots;
    while (const auto packet = listener.receive(1s)) slots.insert(listener.slot_of(packet->ssrc));
    return slots;
}

}  // namespace

int main(int argc, char** argv) {
    const int packets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300'000;
    twbench::Child relay = argc > 2 ? twbench::start_sfu_relay(argv[2]) : twbench::start_sfu_relay();
    auto identity = tw::relay::DtlsIdentity::create();
    if (!identity) die("no certificate");
    twtest::SfuClient a(*identity), b(*identity), c(*identity);
    const auto declares = [](twtest::OfferShape& s) {
        s.first_extra = "a=ssrc:" + std::to_string(kDeclared) + " cname:bench\r\n";
    };
    twbench::join(relay, a, 1, 0, 0, a.offer(declares));
    twbench::join(relay, b, 2, 0, 1, b.offer());

    const std::vector<std::uint8_t> payload(60, 9);
    const auto baseline = paced(relay.pid, {&a, &b}, packets, [&](int i) {
        return a.protect(static_cast<std::uint16_t>(i), 960u * static_cast<std::uint32_t>(i), payload, false, 111,
                         kDeclared);
    });
    const auto flood = paced(relay.pid, {&a, &b}, packets, [&](int i) {
        return a.protect_once(0x10000000u + static_cast<std::uint32_t>(i), payload);
    });
    // What b was sent meanwhile is of no interest.
    while (b.receive(200ms)) {
    }

    twbench::join(relay, c, 3, 0, 2, c.offer());
    const auto slots = heard(c, {&a, &b}, {kDeclared, twtest::SfuClient::kSsrc});
    relay.stop();

    std::printf("%d packets from the declared source: relay %.3f CPU-s, memory %+ld KiB\n", packets, baseline.cpu,
                baseline.rss_growth_kib);
    std::printf("%d packets from as many made-up sources: relay %.3f CPU-s, memory %+ld KiB\n", packets, flood.cpu,
                flood.rss_growth_kib);
    const double ratio = baseline.cpu > 0 ? flood.cpu / baseline.cpu : 0;
    const bool hears = slots.contains(0) && slots.contains(1);
    twbench::Gates gates;
    std::printf("made-up sources cost %.2f times the baseline's CPU (gate 1.5) %s, grew memory by %ld KiB (gate 8192) "
                "%s; a third peer %s the room %s\n",
                ratio, gates.mark("CPU against the declared source", baseline.cpu > 0 && ratio <= 1.5),
                flood.rss_growth_kib, gates.mark("memory growth", flood.rss_growth_kib < 8192),
                hears ? "hears" : "does NOT hear", gates.mark("a third peer hears the room", hears));
    return gates.finish();
}
