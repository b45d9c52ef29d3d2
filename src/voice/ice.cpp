#include "voice/ice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "voice/local_relay.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxUrlsPerServer = 8;
constexpr std::size_t kMinUrlBytes = 5;
constexpr std::size_t kMaxUrlBytes = 512;
constexpr std::size_t kMaxCredentialBytes = 512;
constexpr std::size_t kMinSecret = 32;
constexpr std::size_t kMaxKeyId = 128;
constexpr std::uint64_t kMinCloudflareTtl = 600;
constexpr std::uint64_t kMaxCloudflareTtl = 172'800;
constexpr std::uint64_t kDefaultCloudflareTtl = 86'400;
constexpr std::uint64_t kMinTurnTtl = 600;
constexpr std::uint64_t kMaxTurnTtl = 86'400;
// The service allows a few STUN servers beside its own; one slot stays for
// the server it issues.
constexpr std::size_t kMaxStaticWithCloudflare = 6;
constexpr std::size_t kMaxStaticWithTurn = 7;

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7e; });
}

// Whether valid UTF-8 `text` holds a Unicode white-space character; text
// that is not valid UTF-8 counts as holding one.
bool has_white_space(std::string_view text) {
    if (!is_valid_utf8(text)) return true;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        if (is_unicode_white_space(c)) return true;
        i += length;
    }
    return false;
}

// `bytes` as UTF-8 with every malformed byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        if (i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

bool valid_ice_url(const Json& url) {
    if (!url.is_string()) return false;
    const auto& text = url.get_ref<const std::string&>();
    if (text.size() < kMinUrlBytes || text.size() > kMaxUrlBytes) return false;
    const bool scheme = text.starts_with("stun:") || text.starts_with("stuns:") || text.starts_with("turn:") ||
                        text.starts_with("turns:");
    return scheme && !has_white_space(text);
}

bool optional_credential(const Json& server, std::string_view key) {
    if (!server.contains(key)) return true;
    const Json& value = server.at(std::string(key));
    return value.is_string() && value.get_ref<const std::string&>().size() <= kMaxCredentialBytes;
}

// A variable counts as given when set to valid UTF-8, even when empty.
std::optional<std::string> given(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

Result<IceProvider> load_cloudflare(const Json& config, IceProvider provider, const std::optional<std::string>& key_id,
                                    const std::optional<std::string>& token_file, const EnvLookup& env) {
    if (provider.static_servers.size() > kMaxStaticWithCloudflare || has_turn_relay(provider))
        return fail("Cloudflare only permits additional static STUN servers");
    if (!key_id) return fail("Cloudflare TURN key ID missing");
    const bool key_id_ok = !key_id->empty() && key_id->size() <= kMaxKeyId &&
                           std::all_of(key_id->begin(), key_id->end(), [](unsigned char c) {
                               return ascii_alnum(c) || c == '-' || c == '_';
                           });
    if (!key_id_ok) return fail("Invalid Cloudflare key ID");
    if (!token_file) return fail("Cloudflare token file missing");
    auto token = read_secret_file(*token_file, kMaxApiToken);
    if (!token) return fail(std::move(token.error()));
    const bool token_ok = std::all_of(token->begin(), token->end(), [](unsigned char c) {
        return ascii_alnum(c) || std::string_view("+-./=_~").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (!token_ok) return fail("Invalid API token");

    const Json& settings = field(config, "cloudflareTurn");
    CloudflareTurnSettings cloudflare;
    cloudflare.key_id = *key_id;
    cloudflare.api_token = std::move(*token);
    cloudflare.ttl_seconds = kDefaultCloudflareTtl;
    if (const auto ttl = unsigned_integer(field(settings, "credentialTtlSeconds"))) {
        if (*ttl < kMinCloudflareTtl || *ttl > kMaxCloudflareTtl) return fail("Invalid relay lifetime");
        cloudflare.ttl_seconds = *ttl;
    }
    if (const Json& transport = field(settings, "transport"); transport.is_string()) {
        const auto& text = transport.get_ref<const std::string&>();
        if (text != "all" && text != "udp" && text != "tcp" && text != "tls") return fail("Invalid relay transport");
        cloudflare.transport = text;
    }
    cloudflare.api_base = std::string(kDefaultTurnKeyServiceBase);
    if (auto base = env("TESSELLWIND_CLOUDFLARE_TURN_API_URL"); base && !base->empty() && is_valid_utf8(*base))
        cloudflare.api_base = std::move(*base);
    provider.cloudflare_turn = std::move(cloudflare);
    return provider;
}

Result<IceProvider> load_turn(const Json& config, IceProvider provider, const std::optional<std::string>& secret_text,
                              const std::optional<std::string>& secret_file) {
    std::string secret;
    if (secret_file) {
        auto read = read_secret_file(*secret_file, kMaxTurnSecret);
        if (!read) return fail(std::move(read.error()));
        secret = std::move(*read);
    } else if (secret_text) {
        secret = *secret_text;
    } else {
        return fail("TURN secret missing");
    }
    if (secret.size() < kMinSecret || secret.size() > kMaxTurnSecret || !printable_ascii(secret))
        return fail("Invalid TURN secret");

    const Json& turn = config.at("turn");
    const Json server = {{"urls", field(turn, "urls")}};
    if (auto valid = validate_ice_servers(std::span<const Json>(&server, 1)); !valid) return fail(std::move(valid.error()));
    for (const Json& url : array_field(turn, "urls")) {
        const auto& text = url.get_ref<const std::string&>();
        if (!text.starts_with("turn:") && !text.starts_with("turns:")) return fail("TURN URL required");
    }
    if (const auto ttl = unsigned_integer(field(turn, "credentialTtlSeconds")); ttl && (*ttl < kMinTurnTtl || *ttl > kMaxTurnTtl))
        return fail("Invalid TURN settings");
    if (provider.static_servers.size() > kMaxStaticWithTurn) return fail("Invalid TURN settings");
    provider.turn = TurnSettings{turn, std::move(secret)};
    return provider;
}

}  // namespace

Result<void> validate_ice_servers(std::span<const Json> servers) {
    if (servers.size() > kMaxIceServers) return fail("Too many ICE servers");
    for (const Json& server : servers) {
        const Json& urls = field(server, "urls");
        if (!server.is_object() || server.empty() || !urls.is_array() || urls.empty() || urls.size() > kMaxUrlsPerServer)
            return fail("Invalid ICE URLs");
        for (const Json& url : urls)
            if (!valid_ice_url(url)) return fail("Invalid ICE URL");
        if (!optional_credential(server, "username") || !optional_credential(server, "credential"))
            return fail("Invalid ICE credentials");
    }
    return {};
}

Result<std::string> read_secret_file(const std::filesystem::path& path, std::size_t max) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max + 2)
        return fail("Invalid relay secret file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    // One byte more than allowed tells a file that grew since its metadata.
    std::string content(max + 3, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(system_error_text(error));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > max + 2) return fail("Secret file too large");
    content.resize(got);
    if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
    if (content.ends_with('\n')) {
        content.pop_back();
        if (content.ends_with('\r')) content.pop_back();
    } else if (content.ends_with('\r')) {
        content.pop_back();
    }
    if (content.size() < kMinSecret || content.size() > max || !printable_ascii(content))
        return fail("Invalid relay secret");
    return content;
}

Result<IceProvider> load_ice_settings(const Json& config, const EnvLookup& env) {
    IceProvider provider;
    const bool has_static = config.is_object() && config.contains("iceServers");
    if (has_static) {
        const Json& servers = config.at("iceServers");
        if (!servers.is_array()) return fail("Invalid static ICE configuration");
        provider.static_servers.assign(servers.begin(), servers.end());
    }
    if (auto valid = validate_ice_servers(provider.static_servers); !valid) return fail(std::move(valid.error()));

    const auto secret = given(env, "TESSELLWIND_TURN_SECRET");
    const auto secret_file = given(env, "TESSELLWIND_TURN_SECRET_FILE");
    const auto key_id = given(env, "TESSELLWIND_CLOUDFLARE_TURN_KEY_ID");
    const auto token_file = given(env, "TESSELLWIND_CLOUDFLARE_TURN_TOKEN_FILE");
    if (secret && secret_file) return fail("Choose one TURN secret source");

    const bool has_turn = config.is_object() && config.contains("turn");
    if (config.is_object() && config.contains("cloudflareTurn")) {
        if (has_turn || secret || secret_file) return fail("Choose one relay provider");
        return load_cloudflare(config, std::move(provider), key_id, token_file, env);
    }
    if (key_id || token_file) return fail("Cloudflare secrets require configuration");
    if (!has_turn) {
        if (secret || secret_file) return fail("TURN secret requires configuration");
        return provider;
    }
    return load_turn(config, std::move(provider), secret, secret_file);
}

std::string_view relay_provider_label(const IceProvider& provider) {
    return provider.cloudflare_turn ? "public" : "server";
}

bool issues_relay_access(const IceProvider& provider) {
    return provider.local_relay || provider.turn || provider.cloudflare_turn;
}

TurnCredential turn_credential(std::string_view secret, std::string_view tag_message, std::int64_t expiry_seconds) {
    const auto mac = hmac_sha256(secret, tag_message);
    const std::string tag = hex_encode(mac.data(), mac.size()).substr(0, 32);
    TurnCredential issued;
    issued.username = std::to_string(expiry_seconds) + ":" + tag;
    const auto password = hmac_sha1(secret, issued.username);
    issued.credential = base64_encode(password.data(), password.size());
    return issued;
}

Result<IssuedIce> issue_local_ice_servers(const IceProvider& provider, std::string_view user_id,
                                          std::string_view session_id, std::int64_t now_ms) {
    const std::int64_t now_seconds = now_ms / 1000;
    if (provider.local_relay) {
        if (!has_turn_relay(provider)) return fail("The voice relay is not available");
        const std::int64_t expiry = now_seconds + kLocalRelayCredentialSeconds;
        const auto issued = turn_credential(provider.local_relay->secret, user_id, expiry);
        Json server = {{"urls", provider.local_relay->urls},
                       {"username", issued.username},
                       {"credential", issued.credential}};
        return IssuedIce{{std::move(server)}, expiry * 1000};
    }
    IssuedIce result{provider.static_servers, std::nullopt};
    if (provider.turn) {
        const Json& turn = provider.turn->config;
        const std::int64_t lifetime = static_cast<std::int64_t>(
            unsigned_integer(field(turn, "credentialTtlSeconds")).value_or(kLocalRelayCredentialSeconds));
        std::string message(kTurnUsernameLabel);
        message.push_back('\0');
        message.append(user_id);
        message.push_back('\0');
        message.append(session_id);
        const auto issued = turn_credential(provider.turn->secret, message, now_seconds + lifetime);
        result.servers.push_back(Json{{"urls", field(turn, "urls")},
                                      {"username", issued.username},
                                      {"credential", issued.credential}});
    }
    return result;
}

Result<IssuedIce> ice_servers_from_turn_keys(const IceProvider& provider, std::string_view body,
                                             std::int64_t expires_at_ms) {
    const CloudflareTurnSettings& settings = *provider.cloudflare_turn;
    // The reply must never carry the token on to members, wherever it sits.
    const std::string text = utf8_lossy(body);
    if (text.find(settings.api_token) != std::string::npos) return fail("The reply repeats the API token");
    auto reply = parse_json(text, JsonLimits{.max_bytes = kTurnKeyReplyLimit});
    if (!reply) return fail(std::move(reply.error()));
    const Json& servers = field(*reply, "iceServers");
    if (!servers.is_array()) return fail("The reply has no ICE servers");
    const auto& listed = servers.get_ref<const Json::array_t&>();
    if (auto valid = validate_ice_servers(listed); !valid) return fail(std::move(valid.error()));

    const std::string stun = "stun:" + std::string(kTurnKeyStunHost) + ":3478";
    const std::string turn_host(kTurnKeyTurnHost);
    const std::vector<std::pair<std::string, std::string_view>> known = {
        {"turn:" + turn_host + ":3478?transport=udp", "udp"}, {"turn:" + turn_host + ":443?transport=udp", "udp"},
        {"turn:" + turn_host + ":3478?transport=tcp", "tcp"}, {"turn:" + turn_host + ":80?transport=tcp", "tcp"},
        {"turns:" + turn_host + ":5349?transport=tcp", "tls"}, {"turns:" + turn_host + ":443?transport=tcp", "tls"},
    };
    auto kept = [&](const std::string& url) {
        if (url == stun) return true;
        for (const auto& [known_url, transport] : known)
            if (url == known_url) return settings.transport == "all" || settings.transport == transport;
        return false;
    };
    IssuedIce result{provider.static_servers, expires_at_ms};
    for (const Json& server : listed) {
        Json urls = Json::array();
        for (const Json& url : server.at("urls"))
            if (kept(url.get_ref<const std::string&>())) urls.push_back(url);
        if (urls.empty()) continue;
        Json copy = server;
        copy["urls"] = std::move(urls);
        result.servers.push_back(std::move(copy));
    }
    auto offers_turn = [](const Json& server) {
        for (const Json& url : array_field(server, "urls"))
            if (text_of(url).starts_with("turn")) return true;
        return false;
    };
    if (std::none_of(result.servers.begin(), result.servers.end(), offers_turn)) return fail("No TURN server was issued");
    for (const Json& server : result.servers) {
        if (offers_turn(server) && (str_field(server, "username").empty() || str_field(server, "credential").empty()))
            return fail("A TURN server came without credentials");
    }
    if (auto valid = validate_ice_servers(result.servers); !valid) return fail(std::move(valid.error()));
    return result;
}

boost::asio::awaitable<Result<IssuedIce>> issue_ice_servers(std::shared_ptr<const IceProvider> provider,
                                                            std::string user_id, std::string session_id,
                                                            BlockingPool& blocking, const WallClock& clock) {
    const std::int64_t now_ms = unix_millis(clock.now());
    if (!provider->cloudflare_turn) co_return issue_local_ice_servers(*provider, user_id, session_id, now_ms);
    const std::int64_t expires_at_ms =
        now_ms + static_cast<std::int64_t>(provider->cloudflare_turn->ttl_seconds) * 1000;
    // A named job: g++ 12 destroys a capturing lambda written inside the
    // co_await expression twice.
    auto job = [provider] { return request_turn_keys(*provider->cloudflare_turn); };
    auto body = co_await run_blocking(blocking, std::move(job));
    Result<IssuedIce> issued = body ? ice_servers_from_turn_keys(*provider, *body, expires_at_ms)
                                    : Result<IssuedIce>(std::unexpected(std::move(body.error())));
    if (!issued) co_return fail(Error(std::string(kRelayAccessFailure)).caused_by(issued.error().message));
    co_return issued;
}

}  // namespace tw
