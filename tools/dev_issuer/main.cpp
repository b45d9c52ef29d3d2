// The development issuer: a stand-in for the account platform on the
// loopback interface. It keeps one P-256 signing key in a file it creates and
// serves the public half as a key set at "/.well-known/jwks.json".

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "platform/fs.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct Options {
    std::filesystem::path key_file = "dev-issuer-key.pem";
    unsigned short port = 8787;
};

[[noreturn]] void usage_exit(const std::string& message) {
    std::cerr << "error: " << message
              << "\n\nUsage: tessellwind-dev-issuer [--key-file FILE] [--port PORT]\n";
    std::exit(2);
}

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

tw::Result<PkeyPtr> load_or_create_key(const std::filesystem::path& path) {
    if (std::filesystem::exists(path)) {
        auto pem = tw::read_file_limited(path, 64 * 1024);
        if (!pem) return std::unexpected(pem.error());
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                      BIO_free);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (!key) return tw::fail("The key file holds no private key: " + path.string());
        return PkeyPtr(key, EVP_PKEY_free);
    }
    PkeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return tw::fail("Failed to generate a P-256 key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return tw::fail("Failed to encode the key");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    bool created = false;
    if (auto written = tw::write_new_file(path, std::string(data, static_cast<std::size_t>(len)), 0600, created);
        !written)
        return std::unexpected(written.error());
    return key;
}

tw::Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return tw::fail("Failed to read the public key");
    unsigned char buf[32];
    int ok = BN_bn2binpad(bn, buf, sizeof buf);
    BN_free(bn);
    if (ok != 32) return tw::fail("Failed to read the public key");
    return tw::base64url_encode(buf, sizeof buf);
}

// The public key as a JSON Web Key, named by its RFC 7638 thumbprint.
tw::Result<tw::Json> public_jwk(EVP_PKEY* key) {
    auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
    auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return tw::fail("Failed to read the public key");
    tw::Json jwk = {{"crv", "P-256"}, {"kty", "EC"}, {"x", *x}, {"y", *y}};
    const auto thumbprint = tw::sha256(jwk.dump());
    jwk["kid"] = tw::base64url_encode(thumbprint.data(), thumbprint.size());
    jwk["alg"] = "ES256";
    jwk["use"] = "sig";
    return jwk;
}

http::response<http::string_body> answer(const http::request<http::string_body>& req, const std::string& key_set) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    if (req.target() == "/.well-known/jwks.json" && (req.method() == http::verb::get || req.method() == http::verb::head)) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = key_set;
    } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error":"Not found"})";
    }
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    auto key = load_or_create_key(options.key_file);
    if (!key) {
        std::cerr << tw::format_error_report(key.error());
        return 1;
    }
    auto jwk = public_jwk(key->get());
    if (!jwk) {
        std::cerr << tw::format_error_report(jwk.error());
        return 1;
    }
    const std::string key_set = tw::Json{{"keys", tw::Json::array({*jwk})}}.dump();

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    try {
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(endpoint.protocol());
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
        parser.body_limit(64 * 1024);
        http::read(socket, buffer, parser, ec);
        if (ec) continue;
        http::write(socket, answer(parser.get(), key_set), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
}
