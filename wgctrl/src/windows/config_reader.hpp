#pragma once
// The configuration wireguard.dll hands back from WireGuardGetConfiguration, in the
// layout of config_buffer.hpp, with each peer's counters and last handshake.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config_buffer.hpp"

namespace wgctrl::windows_ {

struct NtPeerReport {
    wgc::Key public_key{};
    std::optional<wgc::SocketAddress> endpoint;  // none when the driver has none
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t last_handshake = 0;  // 100 ns intervals since 1601-01-01 UTC; 0: never
};

// Walks the answer by its own counts. Anything that does not fit its bytes (a
// truncated record, counts past the end, an unknown address family) is an error
// text, never a read past the end. Reserved fields are not checked: the driver
// may fill them.
std::expected<std::vector<NtPeerReport>, std::string> parse_config_buffer(std::span<const std::uint8_t> bytes);

// Seconds since the Unix epoch; 0 for "never" and for times before 1970.
std::uint64_t unix_seconds(std::uint64_t filetime);

}  // namespace wgctrl::windows_
