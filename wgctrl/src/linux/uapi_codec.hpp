#pragma once
// Pure text codec of the cross-platform WireGuard UAPI ("set=1" / "get=1").
// No I/O here: requests are built as text, replies are parsed from text.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../common/secret.hpp"
#include "wgctrl/text.hpp"

namespace wgctrl::linux_::uapi {

using common_key = wgctrl::platform_specific::common::Key;
using wgctrl::platform_specific::common::IpPrefix;
using wgctrl::platform_specific::common::SocketAddress;

// Everything one peer line-group of a set request can carry.
struct PeerSpec {
    common_key public_key{};
    std::optional<common_key> preshared_key;  // absent: sent as all-zero (no PSK)
    std::optional<SocketAddress> endpoint;    // absent: no endpoint line
    std::optional<std::uint16_t> keepalive;   // absent: sent as 0 (off)
    std::vector<IpPrefix> allowed_ips;        // always replaces the peer's set
};

std::string hex_key(const common_key& key);
std::optional<common_key> parse_hex_key(std::string_view hex);

// "set=1" with the private key, the listen port when given, and replace_peers=true.
// The text carries the private key and is scrubbed when it goes.
wgctrl::platform_specific::common::SecretString configure_request(const common_key& private_key,
                                                                  std::optional<std::uint16_t> listen_port);
// "set=1" carrying exactly one peer; other peers are untouched.
std::string add_peer_request(const PeerSpec& peer);
// Appends one peer's lines (no "set=1", no terminating blank line): for batched writes.
void append_peer(std::string& out, const PeerSpec& peer);
std::string remove_peer_request(const common_key& public_key);
// One "set=1" with every removal, then every peer stated whole: a batch in one write.
// Preshared keys travel in it, so it is scrubbed when it goes.
wgctrl::platform_specific::common::SecretString peer_changes_request(std::span<const common_key> removals,
                                                                     std::span<const PeerSpec> peers);
inline constexpr std::string_view get_request = "get=1\n\n";

enum class ParseError { Truncated, Malformed, MissingErrno };

// "errno=N\n\n": the number. Anything else is malformed.
std::expected<int, ParseError> parse_errno_reply(std::string_view reply);

struct PeerStatus {
    common_key public_key{};
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t last_handshake_sec = 0;  // 0: never
    std::optional<std::string> endpoint;
    std::vector<std::string> allowed_ips;
};

struct DeviceStatus {
    std::optional<common_key> private_key;
    std::uint16_t listen_port = 0;
    std::vector<PeerStatus> peers;
    int errno_value = 0;
};

// A full get reply, ending in "errno=N\n\n". Unknown keys are skipped so newer
// implementations still parse; a nonzero errno is returned in errno_value. The reply
// carries the private key: callers scrub it, and the parsed one, once used.
std::expected<DeviceStatus, ParseError> parse_get_reply(std::string_view reply);

// True once a reply is complete (ends in an empty line).
inline bool reply_complete(std::string_view buffered) {
    return buffered.size() >= 2 && buffered.substr(buffered.size() - 2) == "\n\n";
}

}  // namespace wgctrl::linux_::uapi
