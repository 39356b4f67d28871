// The driver configuration buffer built from arbitrary interface and peer settings: it must be
// exactly as long as its records say, and walking it by its own counts must land on its end
// with every record where the layout puts it.
#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "windows/config_buffer.hpp"

namespace nt = wgctrl::windows_;
namespace wg = wgctrl::platform_specific::common;

namespace {

// Turns the input into an NtDesiredConfig, has build_config_buffer lay it out, then reads the
// bytes back at offsets written out as numbers and compares them with the settings they came from.
// The buffer is an 80-byte head, then for each peer a 136-byte record followed directly by one
// 24-byte record per allowed address, so the walk and the config's own vectors advance together.
wg::Key key(FuzzedDataProvider& in) {
    wg::Key k{};
    in.ConsumeData(k.data(), k.size());
    return k;
}

wg::IpAddress address(FuzzedDataProvider& in) {
    wg::IpAddress a;
    a.v6 = in.ConsumeBool();
    in.ConsumeData(a.bytes.data(), a.v6 ? 16 : 4);
    return a;
}

// The top byte is cast before the shift: as an int, a value such as 0x80 moved up by 24 would
// reach the sign bit. Bytes 10 27 00 00 read as 0x2710, that is 10000.
std::uint32_t u32_at(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t u16_at(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);  // one "endpoint:" line per peer
        return true;
    }();
    (void)quiet;
    FuzzedDataProvider in(data, size);
    nt::NtDesiredConfig config;
    if (in.ConsumeBool()) config.private_key = key(in);
    if (in.ConsumeBool()) config.listen_port = in.ConsumeIntegral<std::uint16_t>();
    const auto peers = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    // An exhausted provider adds nothing new, so the loop stops there; within a peer it yields the
    // minimum of a range, hence 0 addresses.
    for (std::size_t i = 0; i < peers && in.remaining_bytes() > 0; ++i) {
        nt::NtPeerEntry peer;
        peer.public_key = key(in);
        if (in.ConsumeBool()) peer.preshared_key = key(in);
        if (in.ConsumeBool()) peer.keepalive = in.ConsumeIntegral<std::uint16_t>();
        peer.endpoint = {address(in), in.ConsumeIntegral<std::uint16_t>()};
        const auto ips = in.ConsumeIntegralInRange<std::size_t>(0, 32);
        for (std::size_t j = 0; j < ips; ++j) {
            wg::IpPrefix p{address(in), 0};
            p.length = in.ConsumeIntegralInRange<std::uint8_t>(0, p.address.v6 ? 128 : 32);
            peer.allowed_ips.push_back(p);
        }
        config.peers.push_back(std::move(peer));
    }

    const nt::NtConfigBuffer buffer = nt::build_config_buffer(config);
    if (buffer.size() != nt::config_buffer_size(config)) std::abort();
    if (reinterpret_cast<std::uintptr_t>(buffer.data()) % 8 != 0) std::abort();
    const std::uint8_t* p = buffer.data();
    const std::uint8_t* end = p + buffer.size();
    const std::uint32_t flags = u32_at(p);
    if (!(flags & 8) || bool(flags & 2) != config.private_key.has_value() ||
        bool(flags & 4) != config.listen_port.has_value() || u32_at(p + 72) != config.peers.size())
        std::abort();
    p += 80;
    for (const auto& peer : config.peers) {
        if (end - p < 136 || std::memcmp(p + 8, peer.public_key.data(), 32) != 0) std::abort();
        // Bytes 1F 90 are port 8080: high byte first, unlike the little-endian fields around it.
        // Below, 23 and 2 are the Windows values of AF_INET6 and AF_INET.
        const std::uint16_t port = std::uint16_t(p[78] << 8 | p[79]);  // network order
        if (port != peer.endpoint.port || u16_at(p + 76) != (peer.endpoint.address.v6 ? 23 : 2)) std::abort();
        const std::uint32_t count = u32_at(p + 128);
        if (count != peer.allowed_ips.size()) std::abort();
        p += 136;
        for (const auto& ip : peer.allowed_ips) {
            if (end - p < 24 || p[18] != ip.length || u16_at(p + 16) != (ip.address.v6 ? 23 : 2)) std::abort();
            p += 24;
        }
    }
    // Two peers with one and two addresses need 80 + 2 * 136 + 3 * 24 = 424 bytes.
    if (p != end) std::abort();
    return 0;
}
