#pragma once

// API-key check for protected routes. Pure logic: the HTTP layer hands in the
// Authorization header values and maps the result onto a status.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace api::tokenauth {

// Shared state: the configured key hash, exactly as loaded. Immutable while serving.
// Empty means no key is configured: every protected request is refused (401).
struct AuthKeyProvider {
    std::string apikey;
};

enum class Argon2Variant { Argon2d, Argon2i, Argon2id };

inline constexpr std::uint32_t kArgon2Version10 = 0x10;
inline constexpr std::uint32_t kArgon2Version13 = 0x13;

// A stored Argon2 hash in PHC form:
//   $<argon2d|argon2i|argon2id>[$v=<n>]$m=<n>,t=<n>,p=<n>$<salt>$<hash>
struct PhcHash {
    Argon2Variant variant{};
    std::uint32_t version = kArgon2Version10;  // PHC: absent means 0x10
    std::uint32_t m_cost = 0;                  // KiB
    std::uint32_t t_cost = 0;
    std::uint32_t parallelism = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

// Structural parse. Values Argon2 itself forbids (t=0, p=0, m<8p, short salt or
// hash, numbers beyond 32 bits) are unparsable; values that are valid Argon2 but
// beyond what our verifier can compute parse fine and fail in verify_key.
std::optional<PhcHash> parse_phc(std::string_view text);

// Recomputes the hash of `key` with the recorded parameters and compares in
// constant time. False on mismatch and on any parameter set the verifier cannot
// compute (argon2d, version other than 0x13, p != 1, salt not 16 bytes, ...).
bool verify_key(const PhcHash& stored, std::string_view key);

// The key presented by one Authorization value, per the pattern "^(Bearer |)(.*)$"
// where '.' excludes only '\n': nullopt when the value holds a line feed, else the
// value with exactly one leading "Bearer " removed.
std::optional<std::string_view> presented_key(std::string_view authorization_value);

enum class AuthResult { Ok, Unauthorized, InternalError };

// Full check of one request. Runs one Argon2 computation per call; nothing is cached.
AuthResult check_api_key(const AuthKeyProvider* provider,
                         std::span<const std::string_view> authorization_values);

}  // namespace api::tokenauth
