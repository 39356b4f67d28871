#pragma once
// The configuration buffer wireguard.dll takes in WireGuardSetConfiguration:
// one interface record, then each peer record followed by its allowed-IP records.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "win_types.hpp"
#include "wgctrl/text.hpp"

namespace wgctrl::windows_ {

namespace wgc = wgctrl::platform_specific::common;

struct NtPeerEntry {
    wgc::Key public_key{};
    std::optional<wgc::Key> preshared_key;
    wgc::SocketAddress endpoint;  // 0.0.0.0:0 when the peer came without one
    std::optional<std::uint16_t> keepalive;
    std::vector<wgc::IpPrefix> allowed_ips;
};

// The interface as the backend wants it; `peers` is filled only while the whole
// configuration is being written.
struct NtDesiredConfig {
    std::optional<wgc::Key> private_key;
    std::optional<wgc::Key> public_key;  // never set by this backend
    std::optional<std::uint16_t> listen_port;
    std::vector<NtPeerEntry> peers;
};

// Record layouts as the library's C compiler lays them out (8-byte aligned records).
struct alignas(8) WgNtInterfaceRecord {
    std::uint32_t flags;
    std::uint16_t listen_port;
    std::uint8_t private_key[32];
    std::uint8_t public_key[32];
    std::uint32_t peers_count;
};
struct alignas(8) WgNtPeerRecord {
    std::uint32_t flags;
    std::uint32_t reserved;
    std::uint8_t public_key[32];
    std::uint8_t preshared_key[32];
    std::uint16_t persistent_keepalive;
    SockaddrInet endpoint;
    std::uint64_t tx_bytes;
    std::uint64_t rx_bytes;
    std::uint64_t last_handshake;
    std::uint32_t allowed_ips_count;
};
struct alignas(8) WgNtAllowedIpRecord {
    std::uint8_t address[16];  // 4 bytes used for IPv4
    std::uint16_t address_family;
    std::uint8_t cidr;
    std::uint32_t flags;  // 1: remove this allowed IP; 0: add it
};

namespace layout {
constexpr std::size_t kInterfaceSize = 80;
constexpr std::size_t kInterfaceFlags = 0, kInterfaceListenPort = 4, kInterfacePrivateKey = 6,
                      kInterfacePublicKey = 38, kInterfacePeersCount = 72;
constexpr std::size_t kPeerSize = 136;
constexpr std::size_t kPeerFlags = 0, kPeerPublicKey = 8, kPeerPresharedKey = 40, kPeerKeepalive = 72,
                      kPeerEndpoint = 76, kPeerTxBytes = 104, kPeerRxBytes = 112, kPeerLastHandshake = 120,
                      kPeerAllowedIpsCount = 128;
// Inside the endpoint (a SOCKADDR_INET).
constexpr std::size_t kSockFamily = 0, kSockPort = 2, kSockIpv4 = 4, kSockFlowinfo = 4, kSockIpv6 = 8,
                      kSockScopeId = 24;
constexpr std::size_t kAllowedIpSize = 24;
constexpr std::size_t kAllowedIpAddress = 0, kAllowedIpFamily = 16, kAllowedIpCidr = 18, kAllowedIpFlags = 20;

constexpr std::uint32_t kInterfaceHasPublicKey = 1, kInterfaceHasPrivateKey = 2, kInterfaceHasListenPort = 4,
                        kInterfaceReplacePeers = 8;
constexpr std::uint32_t kPeerHasPublicKey = 1, kPeerHasPresharedKey = 2, kPeerHasKeepalive = 4,
                        kPeerHasEndpoint = 8, kPeerReplaceAllowedIps = 32, kPeerRemove = 64, kPeerUpdateOnly = 128;
}  // namespace layout

static_assert(sizeof(WgNtInterfaceRecord) == layout::kInterfaceSize);
static_assert(offsetof(WgNtInterfaceRecord, flags) == layout::kInterfaceFlags);
static_assert(offsetof(WgNtInterfaceRecord, listen_port) == layout::kInterfaceListenPort);
static_assert(offsetof(WgNtInterfaceRecord, private_key) == layout::kInterfacePrivateKey);
static_assert(offsetof(WgNtInterfaceRecord, public_key) == layout::kInterfacePublicKey);
static_assert(offsetof(WgNtInterfaceRecord, peers_count) == layout::kInterfacePeersCount);

static_assert(sizeof(WgNtPeerRecord) == layout::kPeerSize);
static_assert(offsetof(WgNtPeerRecord, flags) == layout::kPeerFlags);
static_assert(offsetof(WgNtPeerRecord, public_key) == layout::kPeerPublicKey);
static_assert(offsetof(WgNtPeerRecord, preshared_key) == layout::kPeerPresharedKey);
static_assert(offsetof(WgNtPeerRecord, persistent_keepalive) == layout::kPeerKeepalive);
static_assert(offsetof(WgNtPeerRecord, endpoint) == layout::kPeerEndpoint);
static_assert(offsetof(WgNtPeerRecord, tx_bytes) == layout::kPeerTxBytes);
static_assert(offsetof(WgNtPeerRecord, rx_bytes) == layout::kPeerRxBytes);
static_assert(offsetof(WgNtPeerRecord, last_handshake) == layout::kPeerLastHandshake);
static_assert(offsetof(WgNtPeerRecord, allowed_ips_count) == layout::kPeerAllowedIpsCount);
static_assert(offsetof(SockaddrIn, port) == layout::kSockPort && offsetof(SockaddrIn, addr) == layout::kSockIpv4);
static_assert(offsetof(SockaddrIn6, flowinfo) == layout::kSockFlowinfo &&
              offsetof(SockaddrIn6, addr) == layout::kSockIpv6 &&
              offsetof(SockaddrIn6, scope_id) == layout::kSockScopeId);

static_assert(sizeof(WgNtAllowedIpRecord) == layout::kAllowedIpSize);
static_assert(offsetof(WgNtAllowedIpRecord, address) == layout::kAllowedIpAddress);
static_assert(offsetof(WgNtAllowedIpRecord, address_family) == layout::kAllowedIpFamily);
static_assert(offsetof(WgNtAllowedIpRecord, cidr) == layout::kAllowedIpCidr);
static_assert(offsetof(WgNtAllowedIpRecord, flags) == layout::kAllowedIpFlags);

// One zero-filled, 8-byte aligned allocation. It holds keys, so it is wiped
// before its memory goes back.
class NtConfigBuffer {
public:
    explicit NtConfigBuffer(std::size_t bytes);
    ~NtConfigBuffer();
    NtConfigBuffer(NtConfigBuffer&&) noexcept = default;
    NtConfigBuffer& operator=(NtConfigBuffer&&) noexcept = default;

    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words_.get()); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words_.get()); }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }

private:
    std::unique_ptr<std::uint64_t[]> words_;
    std::size_t size_ = 0;
};

// 80 + sum over peers of (136 + 24 * allowed IPs).
std::size_t config_buffer_size(const NtDesiredConfig& config);
inline std::size_t peer_record_size(const NtPeerEntry& peer) {
    return layout::kPeerSize + layout::kAllowedIpSize * peer.allowed_ips.size();
}

// Lays out the whole configuration, telling the driver to replace its peer set.
// Logs "endpoint: <ep>" per peer at information level.
NtConfigBuffer build_config_buffer(const NtDesiredConfig& config);

// One peer added, or updated in place with its allowed IPs replaced; the
// interface record changes nothing, so every other peer keeps its session.
// Logs its endpoint like build_config_buffer.
NtConfigBuffer build_peer_update(const NtPeerEntry& peer);

// One peer removed: its key and the remove flag, nothing else.
NtConfigBuffer build_peer_removal(const wgc::Key& public_key);

// A peer of a batch that is added or changed in place. Without `send_endpoint`
// the driver keeps the endpoint it has (a roamed one included).
struct NtBatchPeer {
    const NtPeerEntry* peer = nullptr;
    bool send_endpoint = false;
};

// 80 + 136 per removal + each set peer's record with its allowed IPs.
std::size_t peer_batch_size(std::span<const wgc::Key> removals, std::span<const NtBatchPeer> set);

// Several peer changes in one buffer behind an interface record that changes
// nothing: the removals as build_peer_removal writes them, then each set peer
// with its preshared key and keepalive always stated (zero clears them) and its
// allowed IPs replacing the driver's, so a peer the driver has keeps its session.
// Logs each endpoint it sends like build_config_buffer.
NtConfigBuffer build_peer_batch(std::span<const wgc::Key> removals, std::span<const NtBatchPeer> set);

}  // namespace wgctrl::windows_
