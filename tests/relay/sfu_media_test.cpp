// The SFU's media path with clients of the test's own, which control every
// packet: slot forwarding with its rewritten sequence numbers and
// timestamps, the limits that drop packets, and datagrams that must affect
// only their sender.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <random>
#include <thread>
#include <vector>

#include "relay/sfu_client.hpp"
#include "relay/sfu_harness.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using twtest::Harness;
using twtest::SfuClient;
using twtest::uuid;

std::shared_ptr<tw::relay::DtlsIdentity> identity() {
    static const auto made = *tw::relay::DtlsIdentity::create();
    return made;
}

// A client joined at `slot` of room 100 and connected; its offer shaped by `edit`.
std::unique_ptr<SfuClient> joined(Harness& h, int peer, int slot, const std::function<void(twtest::OfferShape&)>& edit = {}) {
    auto client = std::make_unique<SfuClient>(identity());
    const auto reply = h.join(peer, 100, 1000 + peer, slot, client->offer(edit));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(client->connect(reply.value("sdp", ""))) << peer;
    return client;
}

std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> p;
    p.reserve(size);
    for (std::size_t i = 0; i < size; ++i) p.push_back(static_cast<std::uint8_t>(seed + i * 7));
    return p;
}

std::vector<twtest::RtpPacket> drain(SfuClient& client, std::chrono::milliseconds wait = 300ms) {
    std::vector<twtest::RtpPacket> got;
    while (auto p = client.receive(wait)) got.push_back(std::move(*p));
    return got;
}

TEST(SfuMedia, SlotsStayContinuousWhenTheirSenderChanges) {
    Harness h;
    auto a = joined(h, 1, 4);
    auto listener = joined(h, 2, 9);

    for (int i = 0; i < 5; ++i) a->send_rtp(static_cast<std::uint16_t>(60000 + i), 111111 + 960 * i, payload(90 + i, i), i == 0);
    const auto first = drain(*listener);
    ASSERT_EQ(first.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(listener->slot_of(first[i].ssrc), 4);
        EXPECT_EQ(first[i].payload, payload(90 + i, i));
        EXPECT_EQ(first[i].marker, i == 0);
        EXPECT_EQ(first[i].payload_type, 111);
        EXPECT_EQ(first[i].sequence, static_cast<std::uint16_t>(first[0].sequence + i));
        EXPECT_EQ(first[i].timestamp, first[0].timestamp + 960 * i);
    }
    // Nobody hears their own audio.
    EXPECT_TRUE(drain(*a, 100ms).empty());

    // The slot changes hands: another session, another source, another clock.
    h.sfu->leave(uuid(1), uuid(1001));
    auto b = joined(h, 3, 4);
    for (int i = 0; i < 3; ++i) b->send_rtp(static_cast<std::uint16_t>(7 + i), 4000000000u + 960 * i, payload(60, 50 + i));
    const auto second = drain(*listener);
    ASSERT_EQ(second.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listener->slot_of(second[i].ssrc), 4);
        EXPECT_EQ(second[i].sequence, static_cast<std::uint16_t>(first[4].sequence + 1 + i));
        EXPECT_EQ(second[i].timestamp, first[4].timestamp + 960 + 960 * i);
        EXPECT_EQ(second[i].payload, payload(60, 50 + i));
    }
    // What the listener sends reaches b on the listener's slot.
    listener->send_rtp(1, 1, payload(40, 1));
    const auto back = drain(*b);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(b->slot_of(back[0].ssrc), 9);

    // A renegotiation keeps the connection and the slot's stream.
    ASSERT_EQ(h.join(2, 100, 1002, 9, listener->offer())["ok"], true);
    b->send_rtp(10, 4000000000u + 960 * 3, payload(60, 9));
    const auto after = drain(*listener);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].sequence, static_cast<std::uint16_t>(second[2].sequence + 1));
}

TEST(SfuMedia, LimitsDropPacketsInsteadOfQueueingThem) {
    Harness h;
    auto sender = joined(h, 1, 0);
    auto listener = joined(h, 2, 1);

    // Over 1,400 bytes of payload, or not Opus: dropped.
    sender->send_rtp(1, 960, payload(1401, 1));
    sender->send_rtp(2, 1920, payload(100, 2), false, 0);
    sender->send_rtp(3, 2880, payload(1400, 3));
    const auto sized = drain(*listener);
    ASSERT_EQ(sized.size(), 1u);
    EXPECT_EQ(sized[0].payload.size(), 1400u);

    // A burst far over the peer's bucket: what fits its 32,768 bytes (at
    // 1,480 bytes a packet) goes, the rest is dropped. The bucket refills by
    // the clock alone: a pause gives it back what the packets above took.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 100; ++i) sender->send_rtp(static_cast<std::uint16_t>(10 + i), 960u * (10 + i), payload(1400, 9));
    const auto burst = drain(*listener);
    EXPECT_GE(burst.size(), 20u);
    EXPECT_LE(burst.size(), 30u);
    // The listener's own packets are unaffected by the sender's overdraft.
    listener->send_rtp(1, 1, payload(100, 1));
    EXPECT_EQ(drain(*sender).size(), 1u);
}

TEST(SfuMedia, BadDatagramsAffectOnlyTheirSender) {
    Harness h;
    auto a = joined(h, 1, 0);
    auto b = joined(h, 2, 1);

    const auto packet = a->protect(500, 96000, payload(120, 3));
    a->send_raw(packet);
    // Replayed, truncated, flipped and random datagrams of every kind.
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> bad = {packet, std::vector<std::uint8_t>(packet.begin(), packet.begin() + 20)};
    auto flipped = packet;
    flipped[40] ^= 1;
    bad.push_back(flipped);
    for (const std::uint8_t first : {0, 1, 3, 20, 22, 23, 63, 128, 144, 200, 255}) {
        for (const std::size_t size : {1, 4, 13, 20, 64, 700}) {
            std::vector<std::uint8_t> d(size);
            for (auto& byte : d) byte = static_cast<std::uint8_t>(random());
            d[0] = first;
            if (size > 1 && first >= 128 && first < 192) d[1] = static_cast<std::uint8_t>(random() % 2 ? 111 : 200);
            bad.push_back(d);
        }
    }
    // Valid datagrams of each kind, cut short and with bits flipped.
    const auto check = [&] {
        tw::stun::TransactionId tid{};
        tw::stun::Builder m(tw::stun::method::binding, tw::stun::Class::request, tid);
        m.add_text(tw::stun::attr::username, "x:y");
        m.add_integrity({packet.data(), 16});
        m.add_fingerprint();
        return m.take();
    }();
    for (int i = 0; i < 3000; ++i) {
        auto d = i % 2 ? check : a->protect(static_cast<std::uint16_t>(600 + i), 1, payload(50, 1));
        if (i % 3 == 0) d.resize(random() % d.size());
        for (int flips = 0; flips < 1 + i % 4 && !d.empty(); ++flips) d[random() % d.size()] ^= static_cast<std::uint8_t>(1 << (random() % 8));
        if (!d.empty()) bad.push_back(std::move(d));
    }
    for (const auto& d : bad) a->send_raw(d);
    for (const auto& d : bad) b->send_raw(d);

    const auto got = drain(*b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload(120, 3));
    // Both connections carry on.
    a->send_rtp(5000, 96960, payload(120, 4));
    b->send_rtp(1, 1, payload(30, 5));
    EXPECT_EQ(drain(*b).size(), 1u);
    EXPECT_EQ(drain(*a).size(), 1u);
}

// A candidate for the peer's session: accepted while the session lasts.
tw::Json candidate_for(int peer, int session) {
    return {{"id", "c"}, {"op", "candidate"}, {"peer", uuid(peer)}, {"session", uuid(session)},
            {"candidate", "candidate:1 1 udp 1 127.0.0.1 50000 typ host"}};
}

// Whether the SFU has ended the session, as its control line tells.
bool ended(Harness& h, int peer, int session) {
    return h.send(candidate_for(peer, session)).value("error", "") == "SFU session changed";
}

TEST(SfuMedia, APeerWithoutDtlsOrWithoutConsentIsRemoved) {
    Harness h(400ms, 41000, 41999, 600ms);
    // Its checks answered, but no DTLS: the setup time ends it, not sooner.
    SfuClient silent(identity());
    const auto joining = std::chrono::steady_clock::now();
    const auto reply = h.join(1, 100, 1001, 0, silent.offer());
    ASSERT_EQ(reply["ok"], true);
    ASSERT_TRUE(silent.check_path(reply["sdp"]));
    EXPECT_EQ(h.send(candidate_for(1, 1001))["ok"], true);
    ASSERT_TRUE(twtest::eventually([&] { return ended(h, 1, 1001); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - joining, 400ms);

    // Connected, then no more consent checks: removed like a leave, while
    // a peer that goes on checking stays.
    const auto connecting = std::chrono::steady_clock::now();
    auto a = joined(h, 1, 0);
    auto b = joined(h, 2, 1);
    ASSERT_TRUE(twtest::eventually(
        [&] {
            b->check(false);
            return ended(h, 1, 1001);
        },
        20s, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - connecting, 600ms);
    EXPECT_FALSE(ended(h, 2, 1002));
    b->send_rtp(1, 1, payload(30, 5));
    EXPECT_TRUE(drain(*a, 200ms).empty());
    EXPECT_EQ(h.join(4, 100, 1004, 0)["ok"], true);
}

TEST(SfuMedia, APeerPresentingAnotherCertificateIsRemovedAtOnce) {
    // A setup time longer than the wait: only the failed handshake can end
    // the session.
    Harness h;
    const auto other = *tw::relay::DtlsIdentity::create();
    SfuClient impostor(identity());
    SfuClient owner(other);
    const auto signed_by_other = h.join(5, 100, 1005, 5, owner.offer());
    ASSERT_EQ(signed_by_other["ok"], true);
    impostor.connect(signed_by_other["sdp"]);
    EXPECT_TRUE(twtest::eventually([&] { return ended(h, 5, 1005); }, 20s));
}

// Peers live on the SFU's threads in turn, so a room's senders and
// receivers sit on different ones: every receiver still gets each sender's
// packets in the order they were sent, and each slot's sequence numbers
// follow them one by one.
TEST(SfuMedia, FanOutAcrossThreadsKeepsEachSendersOrder) {
    Harness h;
    // Within the buckets' bursts however fast they go: 200 packets of 120
    // bytes, each charged for the room's 7 peers.
    constexpr int kSpeakers = 4, kListeners = 3, kPackets = 50;
    std::vector<std::unique_ptr<SfuClient>> speakers, listeners;
    for (int i = 0; i < kSpeakers; ++i) speakers.push_back(joined(h, 1 + i, i));
    for (int i = 0; i < kListeners; ++i) listeners.push_back(joined(h, 11 + i, 10 + i));
    for (int n = 0; n < kPackets; ++n) {
        for (int i = 0; i < kSpeakers; ++i) {
            speakers[i]->send_rtp(static_cast<std::uint16_t>(n), 960u * n, payload(40, static_cast<std::uint8_t>(n)));
        }
    }
    for (auto& listener : listeners) {
        std::map<int, std::vector<twtest::RtpPacket>> by_slot;
        for (auto& packet : drain(*listener)) by_slot[listener->slot_of(packet.ssrc)].push_back(std::move(packet));
        ASSERT_EQ(by_slot.size(), static_cast<std::size_t>(kSpeakers));
        for (const auto& [slot, packets] : by_slot) {
            ASSERT_GE(slot, 0);
            ASSERT_EQ(packets.size(), static_cast<std::size_t>(kPackets)) << slot;
            for (int n = 0; n < kPackets; ++n) {
                EXPECT_EQ(packets[n].payload, payload(40, static_cast<std::uint8_t>(n))) << slot << " " << n;
                EXPECT_EQ(packets[n].sequence, static_cast<std::uint16_t>(packets[0].sequence + n)) << slot;
            }
        }
    }
}

// An offer with new ICE credentials restarts ICE: the SFU answers with new
// credentials of its own, answers checks only with those, and the
// connection carries on.
TEST(SfuMedia, AnIceRestartGivesTheSfuNewCredentials) {
    Harness h;
    auto a = joined(h, 1, 0);
    auto b = joined(h, 2, 1);
    const auto credentials = [](const std::string& sdp) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(sdp, m, std::regex("a=ice-ufrag:(\\S+)\r\na=ice-pwd:(\\S+)\r\n")));
        return m.empty() ? std::string() : m[1].str() + ":" + m[2].str();
    };
    const auto first = h.join(1, 100, 1001, 0, a->offer());
    ASSERT_EQ(first["ok"], true);
    const auto same = h.join(1, 100, 1001, 0, a->offer());
    EXPECT_EQ(credentials(same["sdp"]), credentials(first["sdp"])) << "no restart, no new credentials";

    const auto restart = [](twtest::OfferShape& s) {
        s.ice_ufrag = "R3st";
        s.ice_pwd = "zyxwvutsrqponmlkjihgfedc";
    };
    const auto restarted = h.join(1, 100, 1001, 0, a->offer(restart));
    ASSERT_EQ(restarted["ok"], true) << restarted.dump();
    const auto before = credentials(first["sdp"]), after = credentials(restarted["sdp"]);
    EXPECT_NE(after.substr(0, after.find(':')), before.substr(0, before.find(':')));
    EXPECT_NE(after.substr(after.find(':')), before.substr(before.find(':')));
    // Only a changed password is a restart as well.
    const auto password_only = h.join(1, 100, 1001, 0, a->offer([&](twtest::OfferShape& s) {
        restart(s);
        s.ice_pwd = "another-password-24chars";
    }));
    EXPECT_NE(credentials(password_only["sdp"]), after);

    // The old credentials are refused, the new ones answered.
    EXPECT_FALSE(a->answered_check(300ms));
    ASSERT_TRUE(a->check_path(password_only["sdp"]));
    a->send_rtp(10, 9600, payload(80, 1));
    EXPECT_EQ(drain(*b).size(), 1u);
}

// One client's packets come from the sources its offer declares, or, when
// it declares none, from its first four: packets of any other source are
// dropped before they cost the SFU anything. A client that makes up 300,000
// sources leaves the room working and open to a newcomer.
TEST(SfuMedia, OnlyDeclaredOrFirstFewSourcesAreForwarded) {
    Harness h;
    constexpr std::uint32_t kDeclared = 0x0a0b0c0d;
    auto a = joined(h, 1, 0, [](twtest::OfferShape& s) {
        s.first_extra = "a=ssrc:" + std::to_string(kDeclared) + " cname:a\r\na=ssrc:" + std::to_string(kDeclared) +
                        " msid:- a0\r\n";
    });
    auto b = joined(h, 2, 1);
    a->send_rtp(1, 960, payload(50, 1), false, 111, kDeclared);
    a->send_rtp(2, 1920, payload(50, 2), false, 111, SfuClient::kSsrc);
    a->send_rtp(3, 2880, payload(50, 3), false, 111, kDeclared);
    auto got = drain(*b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, payload(50, 1));
    EXPECT_EQ(got[1].payload, payload(50, 3));

    // Without declared sources: the first four that authenticate.
    for (std::uint32_t source = 1; source <= 6; ++source) {
        b->send_rtp(static_cast<std::uint16_t>(source), 960 * source, payload(40, static_cast<std::uint8_t>(source)), false,
                    111, source);
    }
    b->send_rtp(7, 960 * 7, payload(40, 7), false, 111, 2);
    got = drain(*a);
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].payload, payload(40, static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(got[4].payload, payload(40, 7));

    // A renegotiation that declares another source ends the old one.
    ASSERT_EQ(h.join(1, 100, 1001, 0, a->offer([](twtest::OfferShape& s) { s.first_extra = "a=ssrc:77 cname:a\r\n"; }))["ok"],
              true);
    a->send_rtp(4, 3840, payload(50, 4), false, 111, kDeclared);
    a->send_rtp(5, 4800, payload(50, 5), false, 111, 77);
    got = drain(*b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload(50, 5));

    // 300,000 made-up sources, every packet authentic, in bursts the
    // socket buffers can hold.
    for (std::uint32_t i = 0; i < 300'000; ++i) {
        a->send_raw(a->protect_once(0x10000000 + i, payload(60, 9)));
        if (i % 512 == 511) std::this_thread::sleep_for(1ms);
    }
    // The declared source is still heard once the SFU has read through
    // what its socket held (packets sent meanwhile may find it full).
    bool heard = false;
    for (std::uint16_t sequence = 6; !heard && sequence < 600; ++sequence) {
        a->send_rtp(sequence, 960u * sequence, payload(50, 6), false, 111, 77);
        while (auto p = b->receive(50ms)) heard = heard || p->payload == payload(50, 6);
    }
    EXPECT_TRUE(heard);
    // A newcomer connects and hears the room.
    auto c = joined(h, 3, 2);
    a->send_rtp(600, 960u * 600, payload(50, 7), false, 111, 77);
    b->send_rtp(8, 960 * 8, payload(40, 8), false, 111, 1);
    got = drain(*c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(c->slot_of(got[0].ssrc) + c->slot_of(got[1].ssrc), 0 + 1);
}

}  // namespace
