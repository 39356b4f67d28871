/*
 * Turns the driver's configuration bytes into one report per peer, and its handshake times into
 * Unix seconds. The walk starts behind the interface record and carries one offset over each peer
 * record and the allowed IPs after it, checking the space left before it reads. The first thing
 * that does not fit ends it with an error text, and the peers read so far are dropped. Allowed IPs
 * are checked for their family and stepped over, not reported.
 */
#include "config_reader.hpp"

#include <cstring>

namespace wgctrl::windows_ {

namespace {

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint16_t get_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Starts from the last, most significant byte: 05 01 00 00 gives 0x105, or 261. Reading bytewise
// needs neither alignment nor a little-endian host.
std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | p[k];
    return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
    return v;
}

std::string peer_name(std::uint32_t index, std::uint32_t count) {
    return "peer " + std::to_string(index + 1) + " of " + std::to_string(count);
}

// A SOCKADDR_INET; family 0 means the peer has no endpoint.
std::expected<std::optional<wgc::SocketAddress>, std::string> get_endpoint(const std::uint8_t* p) {
    using namespace layout;
    const std::uint16_t family = get_u16(p + kSockFamily);
    // A missing endpoint is a success that holds nullopt; only an unknown family takes the error
    // side.
    if (family == 0) return std::nullopt;
    if (family != kAfInet && family != kAfInet6)
        return std::unexpected("endpoint of unknown address family " + std::to_string(family));
    wgc::SocketAddress ep;
    ep.port = get_be16(p + kSockPort);
    ep.address.v6 = family == kAfInet6;
    if (ep.address.v6)
        std::memcpy(ep.address.bytes.data(), p + kSockIpv6, 16);
    else
        std::memcpy(ep.address.bytes.data(), p + kSockIpv4, 4);
    return ep;
}

}  // namespace

std::expected<std::vector<NtPeerReport>, std::string> parse_config_buffer(std::span<const std::uint8_t> bytes) {
    using namespace layout;
    auto invalid = [](std::string what) { return std::unexpected("Invalid configuration from the driver: " + what); };
    // The subtractions from `size` below rely on this check.
    if (bytes.size() < kInterfaceSize)
        return invalid("the interface record is truncated (" + std::to_string(bytes.size()) + " bytes)");
    const std::uint8_t* const base = bytes.data();
    const std::size_t size = bytes.size();
    const std::uint32_t count = get_u32(base + kInterfacePeersCount);

    std::vector<NtPeerReport> out;
    // A count the bytes cannot hold is caught below; reserve only what fits.
    out.reserve(std::min<std::size_t>(count, (size - kInterfaceSize) / kPeerSize));
    std::size_t off = kInterfaceSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `off` never passes `size`, as it starts at 80 and each advance is checked first, so this
        // unsigned difference cannot wrap.
        if (size - off < kPeerSize)
            return invalid(peer_name(i, count) + " runs past the end (" + std::to_string(size) + " bytes)");
        const std::uint8_t* peer = base + off;
        NtPeerReport& report = out.emplace_back();
        std::memcpy(report.public_key.data(), peer + kPeerPublicKey, report.public_key.size());
        auto endpoint = get_endpoint(peer + kPeerEndpoint);
        if (!endpoint) return invalid(peer_name(i, count) + " has an " + endpoint.error());
        report.endpoint = *endpoint;
        report.tx_bytes = get_u64(peer + kPeerTxBytes);
        report.rx_bytes = get_u64(peer + kPeerRxBytes);
        report.last_handshake = get_u64(peer + kPeerLastHandshake);
        const std::uint32_t ips = get_u32(peer + kPeerAllowedIpsCount);
        off += kPeerSize;
        // Dividing the space left, not multiplying the count, rules out overflow. With 50 bytes
        // left 50 / 24 = 2 records fit, so a count of 3 is refused.
        if ((size - off) / kAllowedIpSize < ips)
            return invalid("the " + std::to_string(ips) + " allowed IPs of " + peer_name(i, count) +
                           " run past the end (" + std::to_string(size) + " bytes)");
        for (std::uint32_t j = 0; j < ips; ++j, off += kAllowedIpSize) {
            const std::uint16_t family = get_u16(base + off + kAllowedIpFamily);
            if (family != kAfInet && family != kAfInet6)
                return invalid("allowed IP " + std::to_string(j + 1) + " of " + peer_name(i, count) +
                               " has unknown address family " + std::to_string(family));
        }
    }
    // Bytes left after the last counted record are ignored.
    return out;
}

std::uint64_t unix_seconds(std::uint64_t filetime) {
    constexpr std::uint64_t kTicksPerSecond = 10'000'000;
    constexpr std::uint64_t kUnixEpoch = 11'644'473'600;  // seconds from 1601 to 1970
    const std::uint64_t seconds = filetime / kTicksPerSecond;
    // The comparison keeps the unsigned subtraction from wrapping. 116,444,736,010,000,000 ticks
    // are 11,644,473,601 seconds and give 1; fractions of a second are dropped.
    return seconds > kUnixEpoch ? seconds - kUnixEpoch : 0;
}

}  // namespace wgctrl::windows_
