// `serve` from its arguments to the ready line: the listen checks, the
// configuration and key, the instance lock, the store on first start and
// after it, and every refusal with its message and status.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "serve_support.hpp"
#include "store/sealed.hpp"

namespace {

using namespace std::chrono_literals;
using twtest::Community;
using twtest::Server;
using twtest::ServeOptions;
namespace fs = std::filesystem;

// Successful starts go through Server, which waits for the ready line and is then interrupted;
// refusals go through serve_once, which runs the command to its end and hands back status and
// output. Most expectations are exact text, and the files left in the community's directory show
// how far a start got. Several tests start servers on one directory in turn, so each server has to
// end before the next begins, or the instance lock would refuse it. A changed configuration counts
// once rewrite() or write_config has put it on disk.
std::string ready_line(const std::string& scheme, const std::string& host, std::uint16_t port) {
    return "Tessellwind native community ready at " + scheme + "://" + host + ":" + std::to_string(port) + "\n";
}

TEST(ServeStartup, ReadyLinesForIpv4Ipv6AndTls) {
    // Shared by all five cases, so those after the first start on a store that already exists.
    Community community;
    auto tls = twtest::make_tls_files(community.dir.path());
    struct Case {
        std::string host;
        bool tls;
        std::string scheme;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1", false, "http"},
                                           {"::1", false, "http"},
                                           {"127.0.0.2", false, "http"},
                                           {"127.0.0.1", true, "https"},
                                           {"0.0.0.0", true, "https"}}) {
        ServeOptions options;
        options.host = c.host;
        if (c.tls) options.tls = tls;
        Server server(community, options);
        ASSERT_TRUE(server.start()) << c.host << "\n" << server.process().err();
        EXPECT_EQ(server.process().out(), ready_line(c.scheme, c.host, server.port()));
        EXPECT_EQ(server.process().err(), "");
        EXPECT_EQ(server.interrupt(), 0);
    }
}

// The server runs in the environment its host started it with: it never
// starts itself again with allocator settings of its own (which debuggers,
// profilers and service managers would not expect). The host's own
// allocator settings reach it unchanged.
TEST(ServeStartup, RunsWithTheAllocatorSettingsOfItsHost) {
    Community community;
    // The empty optional stands for a host that does not set the variable, and it must then be
    // absent from the server's environment too.
    for (const auto& host_value : std::vector<std::optional<std::string>>{
             std::nullopt, "glibc.malloc.trim_threshold=1048576", "glibc.malloc.tcache_count=1"}) {
        ServeOptions options;
        options.env["GLIBC_TUNABLES"] = host_value;
        Server server(community, options);
        ASSERT_TRUE(server.start()) << server.process().err();
        EXPECT_EQ(twtest::curl({"-o", "/dev/null", "-w", "%{http_code}", server.url("/health")}).out, "200");
        // Shows the environment of the program now running under this pid. If the server had
        // executed itself again with other settings, the pid would be the same but the text would
        // differ.
        std::ifstream environ_file("/proc/" + std::to_string(server.process().pid()) + "/environ");
        // Each entry between two NULs.
        const std::string environ_text = '\0' + std::string((std::istreambuf_iterator<char>(environ_file)),
                                                             std::istreambuf_iterator<char>());
        // The NUL in front ties the match to the start of an entry, so a longer name ending in
        // GLIBC_TUNABLES is not taken for it. It is built by count because a literal beginning
        // with \0 would convert to an empty string.
        const std::string entry = std::string(1, '\0') + "GLIBC_TUNABLES=";
        const auto at = environ_text.find(entry);
        std::optional<std::string> seen;
        if (at != std::string::npos) {
            const auto start = at + entry.size();
            // If no NUL follows, find gives npos and substr stops at the end of the text.
            seen = environ_text.substr(start, environ_text.find('\0', start) - start);
        }
        // Compares optionals, so a variable set to an empty value would not pass for an absent
        // one.
        EXPECT_EQ(seen, host_value);
        EXPECT_EQ(server.interrupt(), 0);
    }
}

TEST(ServeStartup, FirstStartCreatesTheStoreBesideTheConfiguration) {
    Community community;
    const auto dir = community.dir.path();
    {
        // The inner scope closes the file, so its contents are on disk before the server starts.
        // The start must leave them as they are.
        std::ofstream code(dir / "setup-code.txt");
        code << "code";
    }
    Server server(community);
    ASSERT_TRUE(server.start()) << server.process().err();
    EXPECT_EQ(server.interrupt(), 0);
    EXPECT_TRUE(fs::exists(dir / "community.lock"));
    EXPECT_TRUE(fs::exists(dir / "community.sqlite3"));
    // The marker is written even though there was no older store to migrate, which is also why no
    // backup may exist.
    EXPECT_EQ(twtest::read_text(dir / "community.enc"),
              "TW02\nSQLite is authoritative. Use a format-2 Tessellwind server.\n");
    EXPECT_FALSE(fs::exists(dir / "community.tw01-backup.enc"));
    EXPECT_EQ(twtest::read_text(dir / "setup-code.txt"), "code");
    auto rows = twtest::run_tool("sqlite3", {(dir / "community.sqlite3").string(),
                                             "SELECT (SELECT count(*) FROM state), (SELECT count(*) FROM events), "
                                             "(SELECT count(*) FROM audit)"});
    // The sqlite3 tool separates columns with a bar: one state row, no events and no audit
    // entries.
    EXPECT_EQ(rows.out, "1|0|0\n");
}

TEST(ServeStartup, RefusalsBeforeTheStore) {
    Community community;
    const std::string tls_message = "Error: A non-loopback listener requires TLS certificate and key files\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--host", "0.0.0.0", "--port", "8788"}, tls_message},
        {{"--host", "::", "--port", "8788"}, tls_message},
        {{"--host", "::ffff:127.0.0.1", "--port", "8788"}, tls_message},
        {{"--host", "192.168.1.10", "--port", "8788"}, tls_message},
        {{"--host", "0.0.0.0", "--port", "8788", "--tls-cert", "c.pem"}, tls_message},
        {{"--host", "0.0.0.0", "--port", "0"}, tls_message},
        {{"--host", "127.0.0.1", "--port", "0"}, "Error: Invalid port\n"},
    };
    for (const auto& c : cases) {
        auto r = twtest::serve_once(community, c.args);
        // args[1] is the host, which tells the cases apart in a failure.
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.out, "");
    }
    // Nothing was created by a refusal before the store step.
    EXPECT_FALSE(fs::exists(community.dir.path() / "community.lock"));
}

TEST(ServeStartup, ConfigurationAndKeyRefusals) {
    // Gives a valid base64 text for n random bytes, so the keys built with it are wrong in length
    // and in nothing else.
    auto key_of = [](std::size_t n) {
        auto bytes = tw::random_bytes(n);
        return tw::base64_encode(bytes.data(), bytes.size());
    };
    struct Case {
        std::string name;
        std::optional<nlohmann::json> config;  // none: no file
        std::string raw;                       // written instead when set
        std::string err;
    };
    auto base = twtest::community_config();
    auto without_key = base;
    without_key.erase("storageKey");
    auto short_key = base;
    // 31 and 33 lie on either side of the required 32, so a check for a minimum or a maximum alone
    // would let one of them through.
    short_key["storageKey"] = key_of(31);
    auto long_key = base;
    long_key["storageKey"] = key_of(33);
    auto number_key = base;
    number_key["storageKey"] = 7;
    auto bad_alphabet = base;
    // 30 bytes encode to 40 characters without padding. Swapping the first four for asterisks
    // keeps the length valid for base64, so the characters alone make decoding fail.
    bad_alphabet["storageKey"] = "****" + key_of(30).substr(4);
    const std::string key_message = "Error: Storage key must be 32 bytes\n";
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "", "Error: No such file or directory (os error 2)\n"},
        {"no key", without_key, "", key_message},
        {"31 bytes", short_key, "", key_message},
        {"33 bytes", long_key, "", key_message},
        {"number", number_key, "", key_message},
        {"array", std::nullopt, "[1,2]", key_message},
    };
    for (const auto& c : cases) {
        Community community;
        // Community has already written a configuration. Removing it leaves the first case with no
        // file at all.
        fs::remove(community.config_path());
        if (c.config) twtest::write_config(community.config_path(), *c.config);
        // The array is valid JSON but not an object, and is reported like a missing key.
        if (!c.raw.empty()) {
            std::ofstream out(community.config_path());
            out << c.raw;
        }
        auto r = twtest::serve_once(community, {"--port", "8788"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // The key is checked before the instance lock is taken, so a refusal leaves no lock file.
        EXPECT_FALSE(fs::exists(community.dir.path() / "community.lock")) << c.name;
    }
    // A key that cannot be decoded must be told apart from one of the wrong length. The wording is
    // left open: any message with the usual prefix passes, except the one about 32 bytes.
    for (auto config : {bad_alphabet}) {
        Community community;
        twtest::write_config(community.config_path(), config);
        auto r = twtest::serve_once(community, {"--port", "8788"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
        EXPECT_NE(r.err, key_message);
    }
    Community not_json;
    {
        std::ofstream out(not_json.config_path());
        // Cut off after the colon, so parsing fails before any key can be looked up.
        out << "{\"id\":";
    }
    auto r = twtest::serve_once(not_json, {"--port", "8788"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
    EXPECT_NE(r.err, key_message);
}

TEST(ServeStartup, StoreMustBelongToTheConfiguration) {
    Community community;
    {
        // Creates the store under the original id and key. The scope ends this server before the
        // configuration is changed.
        Server server(community);
        ASSERT_TRUE(server.start());
        EXPECT_EQ(server.interrupt(), 0);
    }
    const auto original = community.config;
    community.config["id"] = "4F6C1D2E-8A3B-4C5D-9E7F-0A1B2C3D4E5F";
    community.rewrite();
    auto r = twtest::serve_once(community, {"--port", "8788"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Store identity mismatch\n");

    // A configuration without an id is a mismatch as well; the store's own identity is not taken
    // in its place.
    community.config.erase("id");
    community.rewrite();
    r = twtest::serve_once(community, {"--port", "8788"});
    EXPECT_EQ(r.err, "Error: Store identity mismatch\n");

    // Another key of the right length does not open the store.
    community.config = original;
    auto other = tw::random_bytes(32);
    community.config["storageKey"] = tw::base64_encode(other.data(), other.size());
    community.rewrite();
    r = twtest::serve_once(community, {"--port", "8788"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);

    // With the original values back the store must open, which shows that the three refused starts
    // did not damage or rebind it.
    community.config = original;
    community.rewrite();
    Server again(community);
    EXPECT_TRUE(again.start()) << again.process().err();
    EXPECT_EQ(again.interrupt(), 0);
}

TEST(ServeStartup, LegacyFileIsMigratedAndItsMarkerRefusedAsAStore) {
    Community community;
    const auto dir = community.dir.path();
    // The old file has to be sealed with the key from the configuration, or the server could not
    // open it.
    auto key = *tw::base64_decode(community.config["storageKey"].get<std::string>());
    const auto none = nlohmann::json::array();
    // The single audit entry is what the test follows: a fresh store has no audit rows, so the
    // count of 1 further down can come from the migration alone.
    nlohmann::json legacy = {{"id", twtest::kCommunityId}, {"name", "Harbour"}, {"ownerId", nullptr},
                             {"setupHash", nullptr}, {"rooms", none}, {"categories", none},
                             {"channelLayoutRevision", 0}, {"roles", none}, {"members", none}, {"bans", none},
                             {"events", none}, {"audit", {{{"action", "old"}}}}};
    auto sealed = tw::seal_payload(legacy, key);
    ASSERT_TRUE(sealed.has_value());
    {
        std::ofstream out(dir / "community.enc", std::ios::binary);
        out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
    }
    {
        Server server(community);
        ASSERT_TRUE(server.start()) << server.process().err();
        EXPECT_EQ(server.interrupt(), 0);
    }
    EXPECT_TRUE(fs::exists(dir / "community.tw01-backup.enc"));
    // 65 bytes is the length of the marker text: 5 for the first line and 60 for the second,
    // newlines included. The sealed file has thus been replaced.
    EXPECT_EQ(fs::file_size(dir / "community.enc"), 65u);
    auto audit = twtest::run_tool("sqlite3", {(dir / "community.sqlite3").string(), "SELECT count(*) FROM audit"});
    EXPECT_EQ(audit.out, "1\n");

    // Without the SQLite store, the marker is all there is, and it is no
    // store: both commands say which file went missing, and nothing is made.
    for (auto name : {"community.sqlite3", "community.sqlite3-wal", "community.sqlite3-shm"}) fs::remove(dir / name);
    const std::string missing = "Error: Store file is missing: " + (dir / "community.sqlite3").string() + " (" +
                                (dir / "community.enc").string() + " was already migrated to it)\n";
    auto r = twtest::serve_once(community, {"--port", "8788"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "community.sqlite3"));
    auto check = twtest::run_server({"check-store", "--config", community.config_path().string()});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, missing);

    // The backup put back is migrated again.
    for (auto name : {"community.sqlite3", "community.sqlite3-wal", "community.sqlite3-shm"}) fs::remove(dir / name);
    // copy_file fails when its target exists, so the marker has to go before the backup can take
    // its place.
    fs::remove(dir / "community.enc");
    fs::copy_file(dir / "community.tw01-backup.enc", dir / "community.enc");
    Server again(community);
    EXPECT_TRUE(again.start()) << again.process().err();
    EXPECT_EQ(again.interrupt(), 0);
}

// Root writes any file whatever its mode, so as root the community is handed
// to an unprivileged user (65534, "nobody") who then runs the server.
constexpr unsigned kUnprivilegedId = 65534;

// Covers the directory and its direct entries, without descending further. A failed ASSERT leaves
// this helper but not the calling test, which carries on with the failure recorded.
void hand_to_unprivileged_user(const fs::path& dir) {
    ASSERT_EQ(::chown(dir.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    for (const auto& entry : fs::directory_iterator(dir))
        ASSERT_EQ(::chown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId), 0) << entry.path();
}

twtest::ProcessResult serve_unprivileged(const Community& community) {
    std::vector<std::string> args = {TW_SERVER_BIN, "serve", "--config", community.config_path().string(), "--port",
                                     std::to_string(twtest::free_port())};
    // An ordinary user is already bound by file modes and can run the server directly.
    if (::geteuid() != 0) return twtest::run_process(args, {}, {}, 20s);
    const std::string id = std::to_string(kUnprivilegedId);
    // The options go in front of the server's path, since setpriv treats what follows them as the
    // command to run. Clearing the supplementary groups keeps root's groups from granting access.
    args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return twtest::run_tool("setpriv", args, 20s);
}

// SQLite opens a database file it may not write read-only without a word,
// and a log or shared-memory file it may not write fails only the first
// change; the server refuses all of them, naming the file, before it serves.
TEST(ServeStartup, AStoreItCannotWriteIsRefused) {
    struct Case {
        const char* name;
        // A crash leaves the log and the shared memory; a clean stop removes
        // them.
        bool crashed;
        // 0444 leaves a file readable by everyone and writable by nobody. 0555 on the directory
        // still lets files in it be opened, but none be created or removed.
        fs::perms mode;
        const char* subject;
    };
    const Case cases[] = {
        {"community.sqlite3", false, fs::perms(0444), "Store file"},
        {"community.sqlite3-wal", true, fs::perms(0444), "Store file"},
        {"community.sqlite3-shm", true, fs::perms(0444), "Store file"},
        {"", false, fs::perms(0555), "Store directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Community community;
        const auto dir = community.dir.path();
        {
            Server server(community);
            ASSERT_TRUE(server.start()) << server.process().err();
            if (c.crashed) {
                // SIGKILL gives the server no chance to clean up, so the log and shared-memory
                // files are still there to be made read-only. The expected status is 128 + 9 =
                // 137.
                server.process().signal(SIGKILL);
                ASSERT_EQ(server.process().wait(5s), 128 + SIGKILL);
            } else {
                ASSERT_EQ(server.interrupt(), 0);
            }
        }
        // The empty name selects the directory itself.
        const fs::path target = *c.name != 0 ? dir / c.name : dir;
        ASSERT_TRUE(fs::exists(target));
        if (::geteuid() == 0) hand_to_unprivileged_user(dir);
        // Remembered so that the same mode can be put back. Otherwise the restart below would fail
        // on the same obstacle, and a read-only directory could not be emptied afterwards.
        const auto writable = fs::status(target).permissions();
        fs::permissions(target, c.mode);

        auto r = serve_unprivileged(community);
        // Comes before the expectations, so the directory is writable again whatever they find.
        fs::permissions(target, writable);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + std::string(c.subject) + " is not writable: " + target.string() +
                             "\n\nCaused by:\n    Permission denied (os error 13)\n");
        // The refusal touched nothing: the store is whole and serves again.
        Server again(community);
        EXPECT_TRUE(again.start()) << again.process().err();
        EXPECT_EQ(again.interrupt(), 0);
    }
}

TEST(ServeStartup, OneInstancePerConfiguration) {
    Community community;
    Server first(community);
    ASSERT_TRUE(first.start());
    // A free port of its own, so the lock is the one thing the two servers can collide on.
    auto r = twtest::serve_once(community, {"--port", std::to_string(twtest::free_port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Another process owns this instance\n\nCaused by:\n    Resource temporarily unavailable (os error 11)\n");
    EXPECT_EQ(r.out, "");

    // Another community cannot take the same port either.
    Community other;
    r = twtest::serve_once(other, {"--port", std::to_string(first.port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
    EXPECT_EQ(r.out, "");

    // The first is untouched by both.
    auto health = twtest::curl({first.url("/health")});
    EXPECT_EQ(health.status, 0);
    EXPECT_EQ(first.interrupt(), 0);
}

TEST(ServeStartup, BadTlsPairStopsBeforeTheReadyLine) {
    Community community;
    auto tls = twtest::make_tls_files(community.dir.path());
    // The two files are passed in swapped order: the key as certificate and the certificate as
    // key. The message names the key file.
    auto r = twtest::serve_once(community, {"--port", std::to_string(twtest::free_port()), "--tls-cert",
                                            tls.key.string(), "--tls-key", tls.cert.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: The private key file contained no keys\n"), std::string::npos) << r.err;
}

TEST(CheckTls, VerifiesPairsAndReportsFaults) {
    twtest::TempDir dir;
    // Both pairs go into one directory under different name prefixes, and the differing key types
    // ensure that the keys cannot match each other's certificate.
    auto ec = twtest::make_tls_files(dir.path(), "ec", "ec");
    auto rsa = twtest::make_tls_files(dir.path(), "rsa", "rsa");
    auto ok = twtest::run_server({"check-tls", "--cert", ec.cert.string(), "--key", ec.key.string()});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "TLS certificate and key verified\n");
    EXPECT_EQ(ok.err, "");

    struct Case {
        twtest::TlsFiles files;
        std::string err;
    };
    const auto missing = dir.path() / "missing.pem";
    // The cases are a swapped pair, two readable files that do not belong together, and a
    // certificate path that does not exist. In the last one the key is good, so the message must
    // name the missing certificate.
    for (const auto& c : std::vector<Case>{
             {{ec.key, ec.cert}, "Error: The private key file contained no keys\n"},
             {{ec.cert, rsa.key}, "Error: The private key does not match the certificate\n"},
             {{missing, ec.key}, "Error: failed to open file `" + missing.string() +
                                     "`\n\nCaused by:\n    No such file or directory (os error 2)\n"},
         }) {
        auto r = twtest::run_server({"check-tls", "--cert", c.files.cert.string(), "--key", c.files.key.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
