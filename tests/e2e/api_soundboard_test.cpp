// The soundboard against the real server: curl as the member's client
// uploads, downloads and deletes sounds, and a restart keeps them.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "community/roles.hpp"
#include "platform/fs.hpp"
#include "realtime_support.hpp"
#include "support/net.hpp"

namespace {

using namespace std::chrono_literals;
using namespace twtest;
using tw::Json;

// Refusals are compared with this exact text, whether the cause is a missing permission, a bad
// file or an unknown sound.
constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";

// When curl itself fails, `status` holds "curl" and its exit code, `headers` its error output and
// `body` whatever it had printed.
struct Reply {
    std::string status, headers, body;
};

// A WAV of `samples` samples; the header's two size fields as given.
std::string wav(std::uint32_t samples, std::uint32_t riff_size, std::uint32_t data_size) {
    // WAV numbers are little-endian, so the lowest byte goes first whatever the host's own order:
    // 48,000 is 0xBB80 and becomes 80 BB 00 00.
    auto u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string out = "RIFF";
    // Both sizes are written as given and not checked against the samples, which lets a test build
    // a header that disagrees with its data.
    u32(out, riff_size);
    out += "WAVEfmt ";
    u32(out, 16);
    // Format 1 with one channel, each as two bytes. The character list keeps the zero bytes, where
    // a plain string literal would end at the first of them.
    out.append({'\x01', '\0', '\x01', '\0'});
    u32(out, 48'000);
    // Bytes per second: 48,000 samples of 2 bytes each. The block size of 2 and the 16 bits per
    // sample below have to agree with it.
    u32(out, 96'000);
    out.append({'\x02', '\0', '\x10', '\0'});
    out += "data";
    u32(out, data_size);
    for (std::uint32_t i = 0; i < samples; ++i) {
        // The low byte counts up and the high byte stays 0x10, so sample 5 is 05 10. Changing
        // bytes make a shifted or shortened download compare unequal.
        out.push_back(static_cast<char>(i & 0xFF));
        out.push_back('\x10');
    }
    return out;
}
// The 36 is what follows the RIFF size field before the samples: 4 bytes of "WAVE", 24 of format
// chunk and 8 of data header. For 4,800 samples the data is 9,600 bytes, the RIFF size 9,636 and
// the whole file 9,644.
std::string wav(std::uint32_t samples) { return wav(samples, 36 + samples * 2, samples * 2); }

struct SoundCommunity : RealtimeCommunity {
    dev::SigningKeyPair owner = dev::new_signing_key_pair();
    dev::SigningKeyPair member = dev::new_signing_key_pair();
    int files = 0;

    SoundCommunity() {
        seed([&](Json& state) {
            state["ownerId"] = dev::key_id(owner);
            state["setupHash"] = nullptr;
            // The role everyone has grants viewing and nothing more, so the member may download
            // sounds but not manage them. The second test relies on the member being at index 1
            // below.
            state["roles"] =
                Json::array({{{"id", std::string(tw::kEveryoneRoleId)}, {"permissions", {"viewChannel"}}}});
            state["members"] = Json::array({{{"id", dev::key_id(owner)}}, {{"id", dev::key_id(member)}}});
        });
    }

    // One request; a throttled one waits and goes again.
    Reply request(const dev::SigningKeyPair& who, const std::string& method, const std::string& url,
                  const std::string& body = {}) {
        // "-D -" prints the headers to the same output ahead of the body, and "-w" puts the status
        // after it. The ticket is made once and reused when the request is repeated.
        std::vector<std::string> args = {"-s", "-D", "-", "-w", "\n%{http_code}", "-X", method,
                                         "-H", "Authorization: Bearer " + ticket(who), url};
        if (!body.empty()) {
            // The body goes through a file, which keeps a long Base64 text off the command line.
            // The counter gives each request a file of its own.
            const auto file = dir.path() / ("body" + std::to_string(++files) + ".json");
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete before curl reads it.
            std::ofstream(file, std::ios::binary) << body;
            std::string from_file = file.string();
            from_file.insert(from_file.begin(), '@');
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", from_file});
        }
        for (;;) {
            const auto result = curl(args);
            // Returned at once and not retried; the odd status then fails the caller's comparison
            // and shows curl's exit code.
            if (result.status != 0) return Reply{"curl " + std::to_string(result.status), result.err, result.out};
            // A WAV may contain newlines, even a blank line. The status is therefore cut at the
            // last newline and the headers at the first blank line. With the headers ending at 100
            // and the cut at 144, the body is the 40 bytes from 104. A 204 has its cut right after
            // the blank line, which gives length 0.
            const auto cut = result.out.rfind('\n');
            const auto head_end = result.out.find("\r\n\r\n");
            Reply reply{result.out.substr(cut + 1), result.out.substr(0, head_end),
                        head_end == std::string::npos ? "" : result.out.substr(head_end + 4, cut - head_end - 4)};
            if (reply.status != "429") return reply;
            std::this_thread::sleep_for(1100ms);
        }
    }
    std::size_t stored_sounds() const { return stored_document().state["soundboard"].size(); }
};

std::string upload_body(const std::string& name, const std::string& bytes) {
    return Json{{"name", name}, {"data", tw::base64_encode(bytes)}}.dump();
}

TEST(ApiSoundboard, UploadDownloadDeleteAndRestart) {
    SoundCommunity community;
    std::string id;
    const std::string sound = wav(4'800);
    {
        // The inner block destroys this server before the stored document is read and before a
        // second server starts on the same directory.
        Server server(community);
        ASSERT_TRUE(server.start()) << server.process().err();
        const std::string board = server.url("/soundboard");

        // A member without "manageSoundboard" is refused.
        EXPECT_EQ(community.request(community.member, "POST", board, upload_body("Horn", sound)).body, kGeneric)
            << server.process().err();

        auto added = community.request(community.owner, "POST", board, upload_body("  Horn  ", sound));
        ASSERT_EQ(added.status, "200") << added.body;
        id = Json::parse(added.body).at("id").get<std::string>();

        // Bad uploads: headers that lie about their sizes, an odd length,
        // Base64 that is not canonical, a stereo claim, not JSON, GET on the
        // board itself. Each is the generic refusal and changes nothing.
        std::string odd = wav(10, 36 + 21, 21);
        odd.push_back('\0');
        // One sample makes a file of 46 bytes, one more than a multiple of three, so its Base64
        // ends in "==". Dropping two characters below removes just the padding.
        std::string base64 = tw::base64_encode(wav(1));
        // The first three carry 200 bytes of samples but claim 2,000, then 20, then sizes close to
        // the 32-bit maximum, where adding a header length would wrap around.
        const std::vector<std::string> refused = {
            upload_body("Lie", wav(100, 36 + 2'000, 2'000)),
            upload_body("Lie", wav(100, 36 + 200, 20)),
            upload_body("Lie", wav(100, 0xFFFFFFFF, 0xFFFFFFF0)),
            upload_body("Odd", odd),
            Json{{"name", "Pad"}, {"data", base64.substr(0, base64.size() - 2)}}.dump(),
            upload_body("Empty", wav(0)),
            upload_body(std::string(41, 'n'), sound),
            "{\"name\": \"x\", \"data\": ",
        };
        for (const auto& body : refused) {
            const auto reply = community.request(community.owner, "POST", board, body);
            EXPECT_EQ(reply.status, "400") << body.substr(0, 80);
            EXPECT_EQ(reply.body, kGeneric);
        }
        EXPECT_EQ(community.request(community.owner, "GET", board).body, kGeneric);

        // Any member downloads the exact bytes.
        const auto got = community.request(community.member, "GET", server.url("/soundboard/" + id));
        ASSERT_EQ(got.status, "200") << got.body;
        EXPECT_NE(got.headers.find("content-type: audio/wav"), std::string::npos) << got.headers;
        EXPECT_NE(got.headers.find("cache-control: no-store"), std::string::npos) << got.headers;
        // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of
        // binary bytes.
        EXPECT_TRUE(got.body == sound) << got.body.size();
        // Ids are matched as issued: the same id in capitals is refused just as a malformed one
        // is.
        std::string upper = id;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(community.request(community.member, "GET", server.url("/soundboard/" + upper)).body, kGeneric);
        EXPECT_EQ(community.request(community.member, "GET", server.url("/soundboard/not-a-uuid")).body, kGeneric);
        // The file must survive this refusal, since the checks after the restart need it.
        EXPECT_EQ(community.request(community.member, "DELETE", server.url("/soundboard/" + id)).body, kGeneric);
    }
    // The board and the file outlive the process.
    const Json stored = community.stored_document().state["soundboard"];
    // One entry shows that none of the refused uploads was added.
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored[0]["name"], "Horn");
    // 4,800 samples at 48,000 per second last 100 ms. The size below counts the whole file with
    // its header.
    EXPECT_EQ(stored[0]["durationMs"], 100);
    EXPECT_EQ(stored[0]["bytes"], sound.size());
    const auto file = community.dir.path() / "soundboard" / (id + ".wav");
    ASSERT_TRUE(std::filesystem::exists(file));

    Server again(community);
    ASSERT_TRUE(again.start()) << again.process().err();
    const std::string url = again.url("/soundboard/" + id);
    const auto got = community.request(community.member, "GET", url);
    ASSERT_EQ(got.status, "200");
    EXPECT_TRUE(got.body == sound);
    const auto removed = community.request(community.owner, "DELETE", url);
    EXPECT_EQ(removed.status, "204");
    EXPECT_EQ(removed.body, "");
    // The file has to be gone by the time the reply arrives, not at some later cleanup.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(community.request(community.member, "GET", url).body, kGeneric);
    EXPECT_EQ(again.interrupt(), std::optional<int>(0));
    EXPECT_EQ(community.stored_sounds(), 0u);
}

// A manager whose upload passes every check but the member's standing,
// which only the step under the lock can ask (here a server password the
// member has not given), is refused as ever, and the sound file the
// server wrote for it first is gone again.
TEST(ApiSoundboard, AnUploadRefusedUnderTheLockLeavesNoFile) {
    SoundCommunity community;
    community.seed([&](Json& state) {
        state["roles"].push_back({{"id", "0e000000-0000-4000-8000-000000000001"},
                                  {"name", "Sounds"},
                                  {"permissions", {"viewChannel", "manageSoundboard"}}});
        // The role gives the member the permission that the member in the first test lacked, so
        // this upload gets past that check.
        state["members"][1]["roleIds"] = Json::array({"0e000000-0000-4000-8000-000000000001"});
        // A password is set and nobody is approved, which is what leaves the member without
        // standing.
        state["access"] = {{"passwordHash", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA"},
                           {"revision", 1},
                           {"approved", Json::object()}};
    });
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    const std::string board = server.url("/soundboard");
    const auto directory = community.dir.path() / "soundboard";
    const auto sounds_on_disk = [&] {
        std::size_t count = 0;
        // Iterating over a directory that does not exist would throw, so a missing one counts as
        // zero sounds. Any regular file counts, whatever its name, so a leftover under another
        // name would show as well.
        if (std::filesystem::exists(directory))
            for (const auto& entry : std::filesystem::directory_iterator(directory)) count += entry.is_regular_file();
        return count;
    };

    const auto refused = community.request(community.member, "POST", board, upload_body("Horn", wav(4'800)));
    EXPECT_EQ(refused.status, "400");
    EXPECT_EQ(refused.body, kGeneric);
    EXPECT_EQ(sounds_on_disk(), 0u);
    // The owner needs no approval.
    const auto added = community.request(community.owner, "POST", board, upload_body("Horn", wav(4'800)));
    ASSERT_EQ(added.status, "200") << added.body;
    // The same upload now leaves one file, which shows that the count looks in the right place and
    // that the zero above meant something.
    EXPECT_EQ(sounds_on_disk(), 1u);
    EXPECT_EQ(server.interrupt(), std::optional<int>(0));
    EXPECT_EQ(community.stored_sounds(), 1u);
}

}  // namespace
