#include "api/tokenauth.hpp"

#include <sodium.h>

#include <charconv>
#include <limits>

namespace api::tokenauth {
namespace {

// Argon2's own lower bounds (RFC 9106); anything below is not an Argon2 hash at all.
constexpr std::size_t kMinSaltBytes = 8;
constexpr std::size_t kMinHashBytes = 4;
constexpr std::uint32_t kMaxLanes = 0xFFFFFF;

// Splits off the text up to the next '$' (or the end).
std::string_view take_field(std::string_view& rest) {
    const auto pos = rest.find('$');
    const auto field = rest.substr(0, pos);
    rest = pos == std::string_view::npos ? std::string_view{} : rest.substr(pos + 1);
    return field;
}

// PHC decimals: digits only, no sign, no leading zero, fits 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// "<name>=<decimal>" with the exact name.
std::optional<std::uint32_t> parse_param(std::string_view text, std::string_view name) {
    if (text.size() <= name.size() || !text.starts_with(name) || text[name.size()] != '=')
        return std::nullopt;
    return parse_decimal(text.substr(name.size() + 1));
}

// PHC base64: standard alphabet, no padding, canonical trailing bits.
std::optional<std::vector<unsigned char>> parse_b64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<unsigned char> out(text.size() * 3 / 4 + 1);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::optional<PhcHash> parse_phc(std::string_view text) {
    if (!text.starts_with('$')) return std::nullopt;
    std::string_view rest = text.substr(1);

    PhcHash out;
    const auto id = take_field(rest);
    if (id == "argon2id") out.variant = Argon2Variant::Argon2id;
    else if (id == "argon2i") out.variant = Argon2Variant::Argon2i;
    else if (id == "argon2d") out.variant = Argon2Variant::Argon2d;
    else return std::nullopt;

    auto field = take_field(rest);
    if (field.starts_with("v=")) {
        const auto v = parse_param(field, "v");
        if (!v) return std::nullopt;
        out.version = *v;
        field = take_field(rest);
    }

    // Parameters in the order every Argon2 encoder writes them; no extras
    // (keyid/data would need inputs we do not have).
    {
        std::string_view params = field;
        const auto comma1 = params.find(',');
        if (comma1 == std::string_view::npos) return std::nullopt;
        const auto comma2 = params.find(',', comma1 + 1);
        if (comma2 == std::string_view::npos) return std::nullopt;
        const auto m = parse_param(params.substr(0, comma1), "m");
        const auto t = parse_param(params.substr(comma1 + 1, comma2 - comma1 - 1), "t");
        const auto p = parse_param(params.substr(comma2 + 1), "p");
        if (!m || !t || !p) return std::nullopt;
        if (*t < 1 || *p < 1 || *p > kMaxLanes || *m < 8ULL * *p) return std::nullopt;
        out.m_cost = *m;
        out.t_cost = *t;
        out.parallelism = *p;
    }

    // Exactly "<salt>$<hash>" remains; both are required.
    const auto sep = rest.find('$');
    if (sep == std::string_view::npos) return std::nullopt;
    auto salt = parse_b64(rest.substr(0, sep));
    auto hash = parse_b64(rest.substr(sep + 1));  // a further '$' fails to decode
    if (!salt || !hash) return std::nullopt;
    if (salt->size() < kMinSaltBytes || hash->size() < kMinHashBytes) return std::nullopt;
    out.salt = std::move(*salt);
    out.hash = std::move(*hash);
    return out;
}

bool verify_key(const PhcHash& stored, std::string_view key) {
    // libsodium computes Argon2i/Argon2id version 0x13 with one lane and a
    // 16-byte salt; other valid hashes are simply not verifiable here.
    int alg = 0;
    switch (stored.variant) {
        case Argon2Variant::Argon2i: alg = crypto_pwhash_ALG_ARGON2I13; break;
        case Argon2Variant::Argon2id: alg = crypto_pwhash_ALG_ARGON2ID13; break;
        case Argon2Variant::Argon2d: return false;
    }
    if (stored.version != kArgon2Version13 || stored.parallelism != 1 ||
        stored.salt.size() != crypto_pwhash_SALTBYTES || stored.hash.empty())
        return false;
    if (!sodium_ready()) return false;

    const auto memlimit = static_cast<std::size_t>(stored.m_cost) * 1024U;
    if (memlimit / 1024U != stored.m_cost) return false;  // 32-bit size_t

    // An empty key may come without storage; libsodium declares the password non-null.
    const char* password = key.empty() ? "" : key.data();
    std::vector<unsigned char> computed(stored.hash.size());
    const bool ok =
        crypto_pwhash(computed.data(), computed.size(), password, key.size(),
                      stored.salt.data(), stored.t_cost, memlimit, alg) == 0 &&
        sodium_memcmp(computed.data(), stored.hash.data(), computed.size()) == 0;
    sodium_memzero(computed.data(), computed.size());
    return ok;
}

std::optional<std::string_view> presented_key(std::string_view value) {
    // '.' in the header pattern stops at '\n' and '$' anchors at the very end,
    // so a value matches exactly when it holds no line feed.
    if (value.find('\n') != std::string_view::npos) return std::nullopt;
    constexpr std::string_view kBearer = "Bearer ";
    if (value.starts_with(kBearer)) value.remove_prefix(kBearer.size());
    return value;
}

AuthResult check_api_key(const AuthKeyProvider* provider,
                         std::span<const std::string_view> authorization_values) {
    if (provider == nullptr) return AuthResult::InternalError;
    if (authorization_values.size() != 1) return AuthResult::Unauthorized;
    const auto key = presented_key(authorization_values.front());
    if (!key) return AuthResult::Unauthorized;
    // No key configured (built-in defaults without a deployment hash): nothing
    // can match, and that is a refusal, not a server fault.
    if (provider->apikey.empty()) return AuthResult::Unauthorized;
    // A broken stored hash is the operator's fault, not the caller's.
    const auto stored = parse_phc(provider->apikey);
    if (!stored) return AuthResult::InternalError;
    return verify_key(*stored, *key) ? AuthResult::Ok : AuthResult::Unauthorized;
}

}  // namespace api::tokenauth
