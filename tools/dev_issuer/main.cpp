// The development issuer: a stand-in for the account platform on the
// loopback interface. It keeps one P-256 signing key in a file it creates,
// serves the public half as a key set at "/.well-known/jwks.json", and mints
// tickets of every kind on POST "/tickets" so local clients and tests can
// connect as clients of the real platform do.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "dev_issuer/tickets.hpp"
#include "platform/fs.hpp"
#include "startup/setup.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace issuer = tw::dev_issuer;

namespace {

// Passed only for member tickets. The calls that build the other kinds of claims take just the
// current time, so changing this value leaves those kinds as they are.
constexpr std::int64_t kMemberTicketSeconds = 3600;

// Defaults used when a flag is absent. The key path is relative, so it resolves against the
// working directory, and starting from another directory uses or creates a different key.
struct Options {
    std::filesystem::path key_file = "dev-issuer-key.pem";
    unsigned short port = 8787;
};

[[noreturn]] void usage_exit(const std::string& message) {
    std::cerr << "error: " << message << "\n\nUsage: tessellwind-dev-issuer [--key-file FILE] [--port PORT]\n";
    std::exit(2);
}

// Flags come in name and value pairs, and a repeated flag keeps its last value. The check for a
// value runs before the name is looked at, so an unknown flag in last place is reported as lacking
// a value.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) usage_exit("a value is required for '" + arg + "'");
        std::string value = argv[++i];
        if (arg == "--key-file") {
            o.key_file = value;
        } else if (arg == "--port") {
            try {
                auto port = std::stoul(value);
                // The cast below would wrap a larger number: 70000 would become 4464. Throwing
                // here joins the path that stoul takes for text without a number, so both end in
                // the same message and exit status 2.
                if (port > 65535) throw std::out_of_range("port");
                o.port = static_cast<unsigned short>(port);
            } catch (const std::exception&) {
                usage_exit("invalid port '" + value + "'");
            }
        } else {
            usage_exit("unexpected argument '" + arg + "'");
        }
    }
    return o;
}

// An existing file is returned as read, without checking that it holds a key; main finds that out
// when it derives the public half. Keeping the file between runs keeps the published key the same,
// so tickets minted earlier still match it.
tw::Result<std::string> load_or_create_key(const std::filesystem::path& path) {
    if (std::filesystem::exists(path)) return tw::read_file_limited(path, 64 * 1024);
    auto pem = issuer::generate_ticket_key_pem();
    if (!pem) return pem;
    // A bare file name, such as the default, has an empty parent path and needs no directory.
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    bool created = false;
    // Mode 0600 limits the private key to its owner. A failed write fails the whole call, so the
    // issuer doesn't start with a key it couldn't save.
    if (auto written = tw::write_new_file(path, *pem, 0600, created); !written) return std::unexpected(written.error());
    return pem;
}

// A repeatable Ed25519 identity from a 64-digit hex seed, or a fresh one.
tw::Result<issuer::SigningKeyPair> key_pair_from(const tw::Json& request, const char* member) {
    auto it = request.find(member);
    // An explicit null counts as absent, and both give a new random pair, so the identity differs
    // on each call.
    if (it == request.end() || it->is_null()) return issuer::new_signing_key_pair();
    if (!it->is_string()) return tw::fail(std::string("Invalid ") + member);
    auto seed = tw::hex_decode(it->get<std::string>());
    // Bad hex and a wrong length share one message. For example, 62 digits decode to 31 bytes and
    // are refused, which also keeps the copy below within its 32-byte array.
    if (!seed || seed->size() != 32) return tw::fail(std::string("Invalid ") + member);
    std::array<std::uint8_t, 32> bytes{};
    std::copy(seed->begin(), seed->end(), bytes.begin());
    return issuer::signing_key_pair_from_seed(bytes);
}

// A missing member and one of another type both read as empty text, so callers can't tell them
// apart from an empty string.
std::string text_of(const tw::Json& request, const char* member) {
    auto it = request.find(member);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Mints one ticket. The request names the "kind" and "communityId"; member
// tickets take an optional "accountSeed" / "deviceSeed" (hex) and "profile";
// the other kinds take "subject" and their own fields ("scope",
// "creatorId", "body").
tw::Result<tw::Json> mint(const std::string& pem, const tw::Json& request) {
    if (!request.is_object()) return tw::fail("Expected a JSON object");
    const std::string kind = text_of(request, "kind");
    const std::string community = text_of(request, "communityId");
    const std::string subject = text_of(request, "subject");
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string iss = tw::kDevelopmentIssuer;
    tw::Json claims;
    tw::Json reply = tw::Json::object();
    if (kind == "member") {
        auto account = key_pair_from(request, "accountSeed");
        if (!account) return std::unexpected(account.error());
        std::optional<issuer::SigningKeyPair> device;
        // Presence matters here, not just the value. Without "deviceSeed" the claims are built
        // with a null device, while "deviceSeed": null yields a fresh device key.
        if (request.contains("deviceSeed")) {
            auto d = key_pair_from(request, "deviceSeed");
            if (!d) return std::unexpected(d.error());
            device = *d;
        }
        auto profile = request.value("profile", tw::Json::object());
        claims = issuer::member_ticket_claims(iss, community, *account, device ? &*device : nullptr, profile, now,
                                              kMemberTicketSeconds);
        // Returned beside the ticket because, without a seed, the account was generated just now
        // and the caller has no other statement of its id.
        reply["memberId"] = issuer::key_id(*account);
    } else if (kind == "management") {
        claims = issuer::management_ticket_claims(iss, community, subject, text_of(request, "scope"), now);
    } else if (kind == "presence") {
        claims = issuer::presence_proof_claims(iss, community, subject, now);
    } else if (kind == "invite") {
        claims = issuer::invite_proof_claims(iss, community, subject, text_of(request, "creatorId"), now);
    } else if (kind == "webhook") {
        // The body must arrive as a JSON string; a nested object would be read as empty text by
        // text_of.
        claims = issuer::webhook_ticket_claims(iss, community, subject, text_of(request, "body"), now);
    } else {
        // Also reached when "kind" is missing or isn't a string.
        return tw::fail("Unknown ticket kind");
    }
    auto ticket = issuer::mint_ticket(pem, claims);
    if (!ticket) return std::unexpected(ticket.error());
    reply["ticket"] = *ticket;
    return reply;
}

http::response<http::string_body> answer(const http::request<http::string_body>& req, const std::string& pem,
                                         const std::string& key_set) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    res.set(http::field::content_type, "application/json");
    const bool read = req.method() == http::verb::get || req.method() == http::verb::head;
    // The target is compared whole, so a query string after the path gives 404, as does a known
    // path with the wrong method.
    if (req.target() == "/.well-known/jwks.json" && read) {
        res.result(http::status::ok);
        res.body() = key_set;
    } else if (req.target() == "/tickets" && req.method() == http::verb::post) {
        auto request = tw::parse_json(req.body());
        // A parse error is moved into the same result type as a minting error, so one branch below
        // answers both with status 400.
        auto minted = request ? mint(pem, *request) : tw::Result<tw::Json>(std::unexpected(request.error()));
        if (minted) {
            res.result(http::status::ok);
            res.body() = minted->dump();
        } else {
            res.result(http::status::bad_request);
            res.body() = tw::Json{{"error", minted.error().message}}.dump();
        }
    } else {
        res.result(http::status::not_found);
        res.body() = R"({"error":"Not found"})";
    }
    res.prepare_payload();
    // The payload headers are set before the body is dropped, so a HEAD reply still states the
    // length a GET would return.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    auto pem = load_or_create_key(options.key_file);
    // A key file error is carried into jwk, so the single check below covers both steps, and *pem
    // can be dereferenced in the loop.
    auto jwk = pem ? issuer::public_jwk_from_pem(*pem) : tw::Result<tw::Json>(std::unexpected(pem.error()));
    if (!jwk) {
        std::cerr << tw::format_error_report(jwk.error());
        return 1;
    }
    (*jwk)["alg"] = "ES256";
    (*jwk)["use"] = "sig";
    const std::string key_set = tw::Json{{"keys", tw::Json::array({*jwk})}}.dump();

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    try {
        // Port 0 lets the system pick a free port, which is why the startup line prints the
        // acceptor's own port rather than the option.
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(endpoint.protocol());
        // Must come before bind to take effect; it allows a quick restart while old connections
        // linger on the port.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "Error: cannot listen on 127.0.0.1:" << options.port << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << "Development issuer listening at http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;

    // One request at a time is plenty for local development and tests.
    for (;;) {
        asio::ip::tcp::socket socket(io);
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        // A client that stalls must not hold the only thread for long.
        timeval timeout{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // A larger body makes the read fail, and the connection then closes without a reply.
        parser.body_limit(64 * 1024);
        http::read(socket, buffer, parser, ec);
        if (ec) continue;
        http::write(socket, answer(parser.get(), *pem, key_set), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
}
