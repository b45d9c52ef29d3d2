#include "startup/tls.hpp"
#include "base/openssl_ptr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/encoding.hpp"
#include "base/runtime.hpp"

namespace tw {

namespace {

constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// The ALPN protocols in wire form, in the server's order of preference.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};


// The reason text of the most recent OpenSSL error, and the queue cleared.
std::string openssl_error_text() {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason != nullptr ? reason : "TLS configuration failed";
    ERR_clear_error();
    return text;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Error e("failed to open file `" + path.string() + "`");
        return fail(std::move(e.caused_by(system_error_text(err))));
    }
    std::string data;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            Error e("failed to read from file `" + path.string() + "`");
            return fail(std::move(e.caused_by(system_error_text(err))));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_line(std::string_view line) {
    while (!line.empty() && is_pem_space(line.back())) line.remove_suffix(1);
    while (!line.empty() && is_pem_space(line.front())) line.remove_prefix(1);
    return line;
}

// The label of a "-----BEGIN label-----" line, or none.
std::optional<std::string_view> begin_label(std::string_view line) {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    if (!line.starts_with(begin) || !line.ends_with(dashes) || line.size() < begin.size() + dashes.size())
        return std::nullopt;
    return line.substr(begin.size(), line.size() - begin.size() - dashes.size());
}

// The client's ALPN list must hold one of ours; the first of ours that it
// offers wins, so a client offering both always gets HTTP/2.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    for (std::size_t i = 0; i < sizeof kAlpnProtocols; i += 1 + kAlpnProtocols[i]) {
        const unsigned char* ours = kAlpnProtocols + i;
        for (unsigned int j = 0; j < inlen; j += 1u + in[j]) {
            if (j + 1u + in[j] > inlen) break;
            if (in[j] == ours[0] && std::memcmp(in + j + 1, ours + 1, ours[0]) == 0) {
                *out = in + j + 1;
                *outlen = in[j];
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

Result<PkeyPtr> decode_private_key(const PemSection& section) {
    const auto* p = reinterpret_cast<const unsigned char*>(section.der.data());
    const auto len = static_cast<long>(section.der.size());
    EVP_PKEY* key = nullptr;
    if (section.label == "PRIVATE KEY") {
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
        if (info != nullptr) {
            key = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
        }
    } else if (section.label == "RSA PRIVATE KEY") {
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    } else {
        key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    }
    ERR_clear_error();
    if (key == nullptr) return fail("unknown or invalid key format");
    PkeyPtr owned(key);
    // The key types a TLS 1.2/1.3 server can sign with under the suites above.
    if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "ED25519")) return owned;
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {};
        std::size_t group_len = 0;
        if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &group_len) == 1) {
            std::string_view g(group, group_len);
            if (g == "prime256v1" || g == "secp384r1") return owned;
        }
    }
    return fail("unknown or invalid key format");
}

}  // namespace

bool install_tls_provider() {
    static const bool installed =
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    return installed;
}

Result<std::vector<PemSection>> scan_pem(std::string_view text) {
    std::vector<PemSection> sections;
    std::optional<std::string> label;
    std::string body;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim_line(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!label) {
            if (auto l = begin_label(line)) {
                label = std::string(*l);
                body.clear();
            }
            continue;
        }
        if (line == "-----END " + *label + "-----") {
            auto der = base64_decode(body);
            if (!der) return fail("failed to parse PEM");
            sections.push_back({std::move(*label), std::string(der->begin(), der->end())});
            label.reset();
            continue;
        }
        for (char c : line)
            if (!is_pem_space(c)) body.push_back(c);
    }
    if (label) return fail("failed to parse PEM");
    return sections;
}

Result<TlsServerConfig> build_tls_config(std::string_view cert_pem, std::string_view key_pem) {
    install_tls_provider();
    auto cert_sections = scan_pem(cert_pem);
    if (!cert_sections) return fail(cert_sections.error());
    std::vector<X509Ptr> chain;
    for (const auto& section : *cert_sections) {
        if (section.label != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(section.der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(section.der.size()));
        if (cert == nullptr) {
            ERR_clear_error();
            return fail("failed to parse certificate");
        }
        chain.emplace_back(cert);
    }

    auto key_sections = scan_pem(key_pem);
    if (!key_sections) return fail(key_sections.error());
    const PemSection* key_section = nullptr;
    for (const auto& section : *key_sections) {
        if (section.label != "PRIVATE KEY" && section.label != "RSA PRIVATE KEY" && section.label != "EC PRIVATE KEY")
            continue;
        if (key_section != nullptr) return fail("The private key file containsed multiple keys (it must only contain one)");
        key_section = &section;
    }
    if (key_section == nullptr) return fail("The private key file contained no keys");
    auto key = decode_private_key(*key_section);
    if (!key) return fail(key.error());
    if (chain.empty()) return fail("The certificate file contained no certificates");

    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (raw == nullptr) return fail(openssl_error_text());
    TlsServerConfig config(raw);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
        SSL_CTX_set_cipher_list(raw, kTls12Suites) != 1 || SSL_CTX_set1_groups_list(raw, kGroups) != 1)
        return fail(openssl_error_text());
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(raw, select_alpn, nullptr);

    if (SSL_CTX_use_certificate(raw, chain.front().get()) != 1) return fail(openssl_error_text());
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(raw, chain[i].get()) != 1) return fail(openssl_error_text());
    if (SSL_CTX_use_PrivateKey(raw, key->get()) != 1) return fail(openssl_error_text());
    // A key that does not belong to the certificate would only show up as
    // failed handshakes once clients connect; refuse it while loading.
    if (SSL_CTX_check_private_key(raw) != 1) {
        ERR_clear_error();
        return fail("The private key does not match the certificate");
    }
    return config;
}

Result<TlsServerConfig> load_tls_config_blocking(const std::filesystem::path& cert, const std::filesystem::path& key) {
    auto cert_pem = read_whole_file(cert);
    if (!cert_pem) return fail(cert_pem.error());
    auto key_pem = read_whole_file(key);
    if (!key_pem) return fail(key_pem.error());
    return build_tls_config(*cert_pem, *key_pem);
}

}  // namespace tw

namespace tw {

boost::asio::awaitable<Result<TlsServerConfig>> load_tls_config(Runtime& runtime, std::filesystem::path cert,
                                                                std::filesystem::path key) {
    // Named, not a temporary inside the co_await: g++ 12 destroys the
    // captures of such a temporary twice.
    auto job = [cert = std::move(cert), key = std::move(key)] { return load_tls_config_blocking(cert, key); };
    co_return co_await run_blocking(runtime.blocking(), std::move(job));
}

boost::asio::awaitable<Result<void>> check_tls(Runtime& runtime, std::filesystem::path cert,
                                               std::filesystem::path key) {
    install_tls_provider();
    auto config = co_await load_tls_config(runtime, std::move(cert), std::move(key));
    if (!config) co_return fail(std::move(config.error()));
    std::cout << "TLS certificate and key verified\n" << std::flush;
    co_return Result<void>{};
}

}  // namespace tw
