/*
 * Lays interface, peer and allowed-IP records one after another in a zero-filled buffer, for a
 * whole configuration, one peer's update, one removal or a batch of both. Each builder works out
 * the exact size first, allocates once, then passes a write pointer from record to record, each
 * record writer returning where the next one starts. Flag bits say which fields count, so a field
 * that is not written stays zero and unflagged. The size functions and the writers must advance by
 * the same amounts, because the writers do not know where the buffer ends.
 */
#include "config_buffer.hpp"

#include <sodium.h>

#include <cstring>

#include "winlog.hpp"

namespace wgctrl::windows_ {

namespace {

// Explicit byte stores: the buffer is little-endian whatever the host is.
void put_u16(std::uint8_t* p, std::uint16_t v) {
    // Low byte first: 51820 (0xCA6C) is stored as 6C CA.
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// For the port inside an endpoint, which is in network order: 51820 is stored as CA 6C. The
// interface's own listen port goes through put_u16 instead.
void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put_key(std::uint8_t* p, const wgc::Key& key) { std::memcpy(p, key.data(), key.size()); }

std::uint16_t family_of(const wgc::IpAddress& a) { return a.v6 ? kAfInet6 : kAfInet; }

// A SOCKADDR_INET: flow information and scope stay zero.
void put_endpoint(std::uint8_t* p, const wgc::SocketAddress& ep) {
    using namespace layout;
    put_u16(p + kSockFamily, family_of(ep.address));
    put_be16(p + kSockPort, ep.port);
    if (ep.address.v6)
        std::memcpy(p + kSockIpv6, ep.address.bytes.data(), 16);
    else
        std::memcpy(p + kSockIpv4, ep.address.bytes.data(), 4);
}

void log_endpoint(const NtPeerEntry& peer) {
    if (log_enabled(spdlog::level::info))
        write_log(spdlog::level::info, log_target::kInterface, "endpoint: " + peer.endpoint.to_string());
}

// `flags` beyond the public key: whatever is present is sent; the preshared
// key and keepalive flags may be given without a value, which clears them.
std::uint8_t* put_peer_with(std::uint8_t* p, const NtPeerEntry& peer, std::uint32_t flags) {
    using namespace layout;
    flags |= kPeerHasPublicKey;
    if (peer.preshared_key) flags |= kPeerHasPresharedKey;
    if (peer.keepalive) flags |= kPeerHasKeepalive;
    put_u32(p + kPeerFlags, flags);
    put_key(p + kPeerPublicKey, peer.public_key);
    // When the caller set the flag but the entry has no value, nothing is written and the field
    // keeps the buffer's zeros; the keepalive below works the same way.
    if (peer.preshared_key) put_key(p + kPeerPresharedKey, *peer.preshared_key);
    if (peer.keepalive) put_u16(p + kPeerKeepalive, *peer.keepalive);
    // The flag alone decides, as the entry's endpoint is not optional and cannot itself say that
    // there is none.
    if (flags & kPeerHasEndpoint) put_endpoint(p + kPeerEndpoint, peer.endpoint);
    put_u32(p + kPeerAllowedIpsCount, static_cast<std::uint32_t>(peer.allowed_ips.size()));
    // The allowed-IP records follow their peer directly: with two of them the pointer moves 136 +
    // 2 * 24 = 184 bytes in all.
    p += kPeerSize;
    for (const auto& ip : peer.allowed_ips) {
        // The record's own flags are not written; their zero means that the allowed IP is added.
        std::memcpy(p + kAllowedIpAddress, ip.address.bytes.data(), ip.address.v6 ? 16 : 4);
        put_u16(p + kAllowedIpFamily, family_of(ip.address));
        p[kAllowedIpCidr] = ip.length;
        p += kAllowedIpSize;
    }
    return p;
}

std::uint8_t* put_peer(std::uint8_t* p, const NtPeerEntry& peer, std::uint32_t extra_flags = 0) {
    return put_peer_with(p, peer, layout::kPeerHasEndpoint | extra_flags);
}

std::uint8_t* put_removal(std::uint8_t* p, const wgc::Key& public_key) {
    using namespace layout;
    // The allowed-IP count stays zero, so the next record starts right after these 136 bytes.
    put_u32(p + kPeerFlags, kPeerHasPublicKey | kPeerRemove);
    put_key(p + kPeerPublicKey, public_key);
    return p + kPeerSize;
}

}  // namespace

// Whole 64-bit words give the 8-byte alignment, rounded up so that 81 bytes take 11 words; the
// trailing () zeroes them. size_ keeps the number asked for.
NtConfigBuffer::NtConfigBuffer(std::size_t bytes)
    : words_(new std::uint64_t[(bytes + 7) / 8]()), size_(bytes) {}

NtConfigBuffer::~NtConfigBuffer() {
    // A moved-from buffer has no words although its size_ is still set, so the pointer is what is
    // tested. The wipe covers the rounded-up length, and unlike a plain memset before a free,
    // sodium_memzero is not optimised away.
    if (words_) sodium_memzero(words_.get(), (size_ + 7) / 8 * 8);
}

// One peer with two allowed IPs takes 80 + 136 + 48 = 264 bytes.
std::size_t config_buffer_size(const NtDesiredConfig& config) {
    std::size_t size = layout::kInterfaceSize;
    for (const auto& peer : config.peers) size += layout::kPeerSize + layout::kAllowedIpSize * peer.allowed_ips.size();
    return size;
}

NtConfigBuffer build_config_buffer(const NtDesiredConfig& config) {
    using namespace layout;
    NtConfigBuffer buffer(config_buffer_size(config));
    std::uint8_t* p = buffer.data();

    // Set even when the peer list is empty, in which case the driver ends up with no peers.
    std::uint32_t flags = kInterfaceReplacePeers;
    if (config.public_key) {
        flags |= kInterfaceHasPublicKey;
        put_key(p + kInterfacePublicKey, *config.public_key);
    }
    if (config.private_key) {
        flags |= kInterfaceHasPrivateKey;
        put_key(p + kInterfacePrivateKey, *config.private_key);
    }
    if (config.listen_port) {
        flags |= kInterfaceHasListenPort;
        put_u16(p + kInterfaceListenPort, *config.listen_port);
    }
    // Written after the optional fields, since each one present adds its bit first.
    put_u32(p + kInterfaceFlags, flags);
    put_u32(p + kInterfacePeersCount, static_cast<std::uint32_t>(config.peers.size()));
    p += kInterfaceSize;

    for (const auto& peer : config.peers) {
        log_endpoint(peer);
        p = put_peer(p, peer);
    }
    return buffer;
}

NtConfigBuffer build_peer_update(const NtPeerEntry& peer) {
    using namespace layout;
    NtConfigBuffer buffer(kInterfaceSize + peer_record_size(peer));
    // Only the count is filled in. The interface flags stay zero, so the replace bit of
    // build_config_buffer is absent.
    put_u32(buffer.data() + kInterfacePeersCount, 1);
    log_endpoint(peer);
    put_peer(buffer.data() + kInterfaceSize, peer, kPeerReplaceAllowedIps);
    return buffer;
}

NtConfigBuffer build_peer_removal(const wgc::Key& public_key) {
    using namespace layout;
    NtConfigBuffer buffer(kInterfaceSize + kPeerSize);
    put_u32(buffer.data() + kInterfacePeersCount, 1);
    put_removal(buffer.data() + kInterfaceSize, public_key);
    return buffer;
}

std::size_t peer_batch_size(std::span<const wgc::Key> removals, std::span<const NtBatchPeer> set) {
    std::size_t size = layout::kInterfaceSize + layout::kPeerSize * removals.size();
    for (const auto& s : set) size += peer_record_size(*s.peer);
    return size;
}

NtConfigBuffer build_peer_batch(std::span<const wgc::Key> removals, std::span<const NtBatchPeer> set) {
    using namespace layout;
    NtConfigBuffer buffer(peer_batch_size(removals, set));
    // A removal is a peer record too: two removals and three set peers give a count of 5.
    put_u32(buffer.data() + kInterfacePeersCount, static_cast<std::uint32_t>(removals.size() + set.size()));
    std::uint8_t* p = buffer.data() + kInterfaceSize;
    for (const auto& key : removals) p = put_removal(p, key);
    // Both always stated: a peer the driver has would otherwise keep an old
    // preshared key or keepalive the new settings no longer have.
    constexpr std::uint32_t kAlways = kPeerHasPresharedKey | kPeerHasKeepalive | kPeerReplaceAllowedIps;
    for (const auto& s : set) {
        if (s.send_endpoint) log_endpoint(*s.peer);
        // The flags come to 39 (1 + 2 + 4 + 32), or 47 when the endpoint bit, 8, is added.
        p = put_peer_with(p, *s.peer, kAlways | (s.send_endpoint ? kPeerHasEndpoint : 0));
    }
    return buffer;
}

}  // namespace wgctrl::windows_
