// What a hostile or careless WebSocket client gets: every frame is charged
// to the account's traffic budget, continuation frames included; undefined
// close codes fail the connection; a faulty key is refused; bytes sent with
// the upgrade request are read as frames after the 101; a frame that comes
// a byte at a time is read whole; a length in any of its three forms is read,
// and one written longer than it needs, or with the top bit of its 64-bit
// form set, ends the connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "realtime_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace twtest;

const std::string kTrafficClose =
    std::string("\x03\xF0", 2) + "Account traffic limit exceeded. Wait before reconnecting.";

std::string close_payload(std::uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

TEST(RealtimeFrames, ChargesEveryContinuationAndControlFrameToTheTrafficBudget) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start());

    struct Flood {
        std::string name;
        std::string frames;
    };
    std::string continuations = client_frame(0x1, "{", false);
    for (int i = 0; i < 20000; ++i) continuations += client_frame(0x0, "", false);
    std::string pongs;
    for (int i = 0; i < 20000; ++i) pongs += client_frame(0xA, "");
    for (const auto& flood : std::vector<Flood>{{"empty continuations", continuations}, {"empty pongs", pongs}}) {
        RawSocket socket(server.port(), "tessellwind, " + community.ticket(dev::new_signing_key_pair()));
        ASSERT_TRUE(socket.upgraded()) << flood.name << ": " << socket.head;
        socket.client->send(flood.frames);
        const auto received = socket.frames_until_end(15s);
        EXPECT_TRUE(socket.client->closed()) << flood.name;
        ASSERT_FALSE(received.empty()) << flood.name;
        EXPECT_EQ(received.back().opcode, 0x8) << flood.name;
        EXPECT_EQ(received.back().payload, kTrafficClose) << flood.name;
    }
}

TEST(RealtimeFrames, FailsUndefinedCloseCodesAndRefusesFaultyKeys) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start());
    const std::string offer = "tessellwind, " + community.ticket(dev::new_signing_key_pair());

    // 1002 for codes no one may send; a private code is echoed.
    for (const auto& [sent, answered] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {5000, 1002}, {65535, 1002}, {4999, 4999}, {999, 1002}}) {
        RawSocket socket(server.port(), offer);
        ASSERT_TRUE(socket.upgraded()) << socket.head;
        socket.client->send(client_frame(0x8, close_payload(sent) + "bye"));
        const auto received = socket.frames_until_end(10s);
        ASSERT_FALSE(received.empty()) << sent;
        EXPECT_EQ(received.back().opcode, 0x8) << sent;
        EXPECT_EQ(received.back().payload.substr(0, 2), close_payload(answered)) << sent;
    }

    const std::string good = std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\n";
    for (const auto& [name, keys] : std::vector<std::pair<std::string, std::string>>{
             {"not Base64", "Sec-WebSocket-Key: not a key at all!\r\n"},
             {"15 bytes", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"},
             {"17 bytes", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n"},
             {"sent twice", good + good}}) {
        RawClient client(server.port());
        client.send("GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\n" + keys + "Sec-WebSocket-Protocol: " + offer + "\r\n\r\n");
        const std::string answer = client.read_until("must be one", 10s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << name << ": " << answer;
        EXPECT_NE(answer.find("`Sec-WebSocket-Key` header must be one Base64-encoded 16-byte value"),
                  std::string::npos)
            << name << ": " << answer;
    }
}

TEST(RealtimeFrames, ReadsBytesSentWithTheUpgradeRequestAsFrames) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start());

    RawClient client(server.port());
    client.send(upgrade_request("tessellwind, " + community.ticket(dev::new_signing_key_pair())) +
                client_frame(0x9, "early") + client_frame(0x8, close_payload(1000)));
    const std::string all = client.read_to_end(10s);
    ASSERT_TRUE(all.starts_with("HTTP/1.1 101 ")) << all;
    const auto frames = server_frames(std::string_view(all).substr(all.find("\r\n\r\n") + 4));
    // The welcome snapshot may come between them.
    ASSERT_GE(frames.size(), 2u) << all;
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const ServerFrame& f) { return f.opcode == 0xA && f.payload == "early"; }),
              1);
    EXPECT_EQ(frames.back().opcode, 0x8);
    EXPECT_EQ(frames.back().payload, close_payload(1000));
}

TEST(RealtimeFrames, ReadsAFrameThatComesAByteAtATime) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start());
    RawSocket socket(server.port(), "tessellwind, " + community.ticket(dev::new_signing_key_pair()));
    ASSERT_TRUE(socket.upgraded()) << socket.head;
    const int one = 1;
    ::setsockopt(socket.client->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // A ping frame, then a heartbeat message long enough that its head
    // carries two length bytes.
    const std::string nonce = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
    const std::string heartbeat =
        R"({"type":"ping","nonce":")" + nonce + R"(","padding":")" + std::string(100, 'x') + R"("})";
    for (const std::string& frame : {client_frame(0x9, "slow"), client_frame(0x1, heartbeat)})
        for (char byte : frame) {
            socket.client->send(std::string(1, byte));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    socket.client->send(client_frame(0x8, close_payload(1000)));
    const auto frames = socket.frames_until_end(10s);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const ServerFrame& f) { return f.opcode == 0xA && f.payload == "slow"; }),
              1);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [&](const ServerFrame& f) {
                                return f.opcode == 0x1 && f.payload.find(R"("type":"pong")") != std::string::npos &&
                                       f.payload.find(nonce) != std::string::npos;
                            }),
              1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, 0x8);
}

// A masked text frame carrying `payload` whose head writes `declared` in the
// length form of `bits` (7, 16 or 64), needed or not.
std::string frame_with_length(int bits, std::uint64_t declared, std::string_view payload) {
    std::string frame(1, static_cast<char>(0x81));
    if (bits == 7) {
        frame += static_cast<char>(0x80 | declared);
    } else {
        frame += static_cast<char>(0x80 | (bits == 16 ? 126 : 127));
        for (int shift = bits - 8; shift >= 0; shift -= 8) frame += static_cast<char>((declared >> shift) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

TEST(RealtimeFrames, ReadsEachLengthFormAndEndsOnMalformedOnes) {
    RealtimeCommunity community;
    Server server(community);
    ASSERT_TRUE(server.start());
    const std::string nonce = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
    auto heartbeat = [&](std::size_t padding) {
        return R"({"type":"ping","nonce":")" + nonce + R"(","padding":")" + std::string(padding, 'x') + R"("})";
    };
    const std::string short_beat = heartbeat(10);
    const std::string middle_beat = heartbeat(300);
    const std::string long_beat = heartbeat(70'000);
    struct Case {
        std::string name;
        std::string frame;
        // The pong comes and the client's own Close ends it; otherwise the
        // server closes with `close`.
        bool answered;
        std::string close;
    };
    const std::vector<Case> cases = {
        {"7-bit", frame_with_length(7, short_beat.size(), short_beat), true, close_payload(1000)},
        {"16-bit", frame_with_length(16, middle_beat.size(), middle_beat), true, close_payload(1000)},
        {"64-bit", frame_with_length(64, long_beat.size(), long_beat), true, close_payload(1000)},
        // RFC 6455 asks for the shortest form: a longer one is a protocol error.
        {"16-bit form of a 7-bit length", frame_with_length(16, short_beat.size(), short_beat), false,
         close_payload(1002)},
        {"64-bit form of a 7-bit length", frame_with_length(64, short_beat.size(), short_beat), false,
         close_payload(1002)},
        {"64-bit form of a 16-bit length", frame_with_length(64, middle_beat.size(), middle_beat), false,
         close_payload(1002)},
        // The top bit must be clear; the length is charged as it stands, far
        // past any budget, and the frame never reaches a reader.
        {"64-bit top bit", frame_with_length(64, (1ull << 63) | short_beat.size(), short_beat), false,
         kTrafficClose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket socket(server.port(), "tessellwind, " + community.ticket(dev::new_signing_key_pair()));
        ASSERT_TRUE(socket.upgraded()) << socket.head;
        socket.client->send(c.frame);
        // The Close follows the answer: a session that reads the two together
        // may end before the answer is written, which is no fault of the frame.
        if (c.answered) {
            socket.client->read_until(R"("type":"pong")", 15s);
            socket.client->send(client_frame(0x8, close_payload(1000)));
        }
        const auto frames = socket.frames_until_end(15s);
        EXPECT_TRUE(socket.client->closed());
        const auto pongs = std::count_if(frames.begin(), frames.end(), [&](const ServerFrame& f) {
            return f.opcode == 0x1 && f.payload.find(R"("type":"pong")") != std::string::npos &&
                   f.payload.find(nonce) != std::string::npos;
        });
        EXPECT_EQ(pongs, c.answered ? 1 : 0);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, 0x8);
        EXPECT_EQ(frames.back().payload.substr(0, c.close.size()), c.close);
    }
}

}  // namespace
