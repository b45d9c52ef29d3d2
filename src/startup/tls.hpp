#pragma once
// The one TLS setup of the server, shared by `serve` and `check-tls`: the
// protocol choices (TLS 1.3 and 1.2, nine suites, three groups, ALPN "h2"
// then "http/1.1", no client certificates) and the loading of a PEM
// certificate chain and private key. The PEM files are scanned here rather
// than by OpenSSL so the host gets the same short messages whatever is wrong.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "edge/tls_context.hpp"

namespace tw {

class Runtime;

// Prepares the process's TLS library once (its algorithms and its error
// texts). Calling it again is harmless and reports the first outcome: false
// when the library could not be prepared.
bool install_tls_provider();

// One section of a PEM file: its label ("CERTIFICATE", "PRIVATE KEY", ...)
// and the decoded DER bytes.
struct PemSection {
    std::string label;
    std::string der;
};

// Every "-----BEGIN …-----" / "-----END …-----" section of `text`, in file
// order; text outside sections is ignored. An unterminated section or a
// body that is not Base64 fails with "failed to parse PEM".
Result<std::vector<PemSection>> scan_pem(std::string_view text);

// Builds the configuration from the bytes of the two files. The messages are
// those the host sees from check-tls and serve.
Result<TlsServerConfig> build_tls_config(std::string_view cert_pem, std::string_view key_pem);

// Reads both files (the certificate first; the key is not read when the
// certificate fails) and builds the configuration. Blocks; see
// load_tls_config for the asynchronous form.
Result<TlsServerConfig> load_tls_config_blocking(const std::filesystem::path& cert,
                                                 const std::filesystem::path& key);

// load_tls_config_blocking on the runtime's blocking pool.
boost::asio::awaitable<Result<TlsServerConfig>> load_tls_config(Runtime& runtime, std::filesystem::path cert,
                                                                std::filesystem::path key);

// The `check-tls` command: loads the pair as `serve` would and prints
// "TLS certificate and key verified" on success.
boost::asio::awaitable<Result<void>> check_tls(Runtime& runtime, std::filesystem::path cert,
                                               std::filesystem::path key);

}  // namespace tw
