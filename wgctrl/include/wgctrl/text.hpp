#pragma once
// Text forms shared by the library and the API: keys, IP addresses, prefixes, socket addresses.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wgctrl::platform_specific::common {

using Key = std::array<std::uint8_t, 32>;

enum class KeyError { NotBase64, WrongLength };

// Standard base64 (RFC 4648 alphabet, "=" padding) of exactly 32 bytes.
std::expected<Key, KeyError> parse_key(std::string_view text);
std::string encode_key(const Key& key);
// X25519 public key of a private key.
Key public_key_of(const Key& private_key);

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    std::string to_string() const;  // dotted quad / RFC 5952 text
    bool operator==(const IpAddress&) const = default;
};

// An IPv4 or IPv6 literal, nothing else (no port, no zone, no host name).
std::optional<IpAddress> parse_ip(std::string_view text);

struct IpPrefix {
    IpAddress address;  // as supplied, not reduced to the network address
    std::uint8_t length = 0;

    std::string to_string() const;  // "address/length"
    bool operator==(const IpPrefix&) const = default;
};

// "addr/len" with len <= 32 (IPv4) or <= 128 (IPv6).
std::optional<IpPrefix> parse_prefix(std::string_view text);

struct SocketAddress {
    IpAddress address;
    std::uint16_t port = 0;

    std::string to_string() const;  // "1.2.3.4:5" / "[::1]:5"
    // 0.0.0.0:0 or [::]:0: the "no endpoint" a tunnel reports for a peer it never reached.
    bool is_unset() const {
        for (auto b : address.bytes)
            if (b != 0) return false;
        return port == 0;
    }
    bool operator==(const SocketAddress&) const = default;
};

// "1.2.3.4:5" or "[v6]:5"; host names are not accepted.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace wgctrl::platform_specific::common
