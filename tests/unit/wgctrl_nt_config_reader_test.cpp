// Walking the configuration wireguard.dll hands back: counters, handshakes and
// endpoints, and every way an answer can fail to fit its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "windows/config_buffer.hpp"
#include "windows/config_reader.hpp"

namespace {

using namespace wgctrl::windows_;
namespace wgc = wgctrl::platform_specific::common;

wgc::Key key_of(std::uint8_t first) {
    wgc::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// Stores little-endian, low byte first, which is the order the configuration layout uses. There is
// no bounds check in either helper, so the caller must leave room for the whole value.
void put_u64(std::vector<std::uint8_t>& b, std::size_t off, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) b[off + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[off + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Peer records start at 80; peer 1 has two allowed IPs, peer 2 none.
constexpr std::size_t kPeer1 = 80, kPeer2 = 80 + 136 + 2 * 24;

// What the driver would answer for two peers: our own layout, with the
// counters and handshakes it fills in, and reserved fields it may fill too.
std::vector<std::uint8_t> driver_answer() {
    NtDesiredConfig config;
    config.private_key = key_of(1);
    config.listen_port = 51820;
    NtPeerEntry a;
    a.public_key = key_of(0x20);
    a.endpoint = *wgc::parse_socket_address("192.0.2.1:51820");
    a.allowed_ips = {*wgc::parse_prefix("10.0.0.2/32"), *wgc::parse_prefix("fd00::2/128")};
    NtPeerEntry b;
    b.public_key = key_of(0x40);
    b.endpoint = *wgc::parse_socket_address("[2001:db8::7]:443");
    config.peers = {a, b};
    const auto buffer = build_config_buffer(config);
    // The builder's output is copied into a vector so that the fields only the driver fills can be
    // patched in. It is 264 + 136 = 400 bytes long, the figure the error messages below rely on.
    std::vector<std::uint8_t> out(buffer.data(), buffer.data() + buffer.size());
    put_u64(out, kPeer1 + layout::kPeerTxBytes, 2500);
    put_u64(out, kPeer1 + layout::kPeerRxBytes, 1000);
    put_u64(out, kPeer1 + layout::kPeerLastHandshake, 133'000'000'000'000'000ull);
    // This value needs more than 32 bits, so a reader that cuts the counter down to its low half
    // would report 0.
    put_u64(out, kPeer2 + layout::kPeerTxBytes, 1ull << 40);
    // Non-zero bytes in fields the reader has no use for must not change its answer or make it
    // refuse the buffer.
    put_u32(out, kPeer1 + 4, 0xdeadbeef);                       // reserved
    put_u32(out, kPeer1 + 136 + layout::kAllowedIpFlags, 7);    // allowed-IP flags
    return out;
}

TEST(NtConfigReader, ReportsEachPeerWithItsCountersHandshakeAndEndpoint) {
    const auto bytes = driver_answer();
    auto peers = parse_config_buffer(bytes);
    // The parse result is checked before any use of it, and the message is printed if the good
    // answer is refused.
    ASSERT_TRUE(peers) << peers.error();
    ASSERT_EQ(peers->size(), 2u);
    const auto& a = (*peers)[0];
    EXPECT_EQ(a.public_key, key_of(0x20));
    EXPECT_EQ(a.endpoint->to_string(), "192.0.2.1:51820");
    EXPECT_EQ(a.tx_bytes, 2500u);
    EXPECT_EQ(a.rx_bytes, 1000u);
    EXPECT_EQ(a.last_handshake, 133'000'000'000'000'000ull);
    const auto& b = (*peers)[1];
    EXPECT_EQ(b.public_key, key_of(0x40));
    EXPECT_EQ(b.endpoint->to_string(), "[2001:db8::7]:443");
    EXPECT_EQ(b.tx_bytes, 1ull << 40);
    // driver_answer() leaves this peer's handshake untouched, and zero is how a peer without any
    // handshake is reported.
    EXPECT_EQ(b.last_handshake, 0u);

    // Family 0: the driver knows no endpoint for the peer.
    auto none = bytes;
    // Clearing all 28 bytes of the endpoint also clears its family. That gives an empty endpoint
    // and not an error, in contrast to an unknown family such as 17.
    std::memset(none.data() + kPeer2 + layout::kPeerEndpoint, 0, 28);
    EXPECT_FALSE((*parse_config_buffer(none))[1].endpoint);

    // Bytes after the last record are not ours to judge.
    auto longer = bytes;
    // The peer and allowed-IP counts decide where the walk ends, not the buffer length, so sixteen
    // trailing 0xff bytes are not taken for a third peer.
    longer.resize(bytes.size() + 16, 0xff);
    EXPECT_EQ(parse_config_buffer(longer)->size(), 2u);
}

TEST(NtConfigReader, AnswersThatDoNotFitTheirBytesAreRefused) {
    const auto good = driver_answer();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // Each case changes its own copy of the good answer, so exactly one thing is wrong with it and
    // the cases can't affect each other.
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    // Messages count peers and allowed IPs from 1 and give the buffer's total size, for example
    // 264 + 100 = 364 for the cut in peer 2. A cut 30 bytes into the allowed IPs leaves room for
    // one 24-byte record out of two. The maximum allowed-IP count guards the size arithmetic: in
    // 32 bits, 400 + 4294967295 * 24 would wrap to 376 and seem to fit in 400 bytes. With the
    // maximum peer count, the walk stops at the first peer that doesn't fit.
    const Case cases[] = {
        {"empty", {}, "the interface record is truncated (0 bytes)"},
        {"half an interface record", std::vector<std::uint8_t>(good.begin(), good.begin() + 40),
         "the interface record is truncated (40 bytes)"},
        {"cut inside the second peer", std::vector<std::uint8_t>(good.begin(), good.begin() + kPeer2 + 100),
         "peer 2 of 2 runs past the end (364 bytes)"},
        {"cut inside the allowed IPs", std::vector<std::uint8_t>(good.begin(), good.begin() + kPeer1 + 136 + 30),
         "the 2 allowed IPs of peer 1 of 2 run past the end (246 bytes)"},
        {"more peers than bytes", with([](auto& b) { put_u32(b, layout::kInterfacePeersCount, 3); }),
         "peer 3 of 3 runs past the end (400 bytes)"},
        {"peer count at its maximum", with([](auto& b) { put_u32(b, layout::kInterfacePeersCount, 0xffffffff); }),
         "peer 3 of 4294967295 runs past the end (400 bytes)"},
        {"allowed-IP count at its maximum",
         with([](auto& b) { put_u32(b, kPeer2 + layout::kPeerAllowedIpsCount, 0xffffffff); }),
         "the 4294967295 allowed IPs of peer 2 of 2 run past the end (400 bytes)"},
        {"unknown allowed-IP family", with([](auto& b) { b[kPeer1 + 136 + 24 + layout::kAllowedIpFamily] = 99; }),
         "allowed IP 2 of peer 1 of 2 has unknown address family 99"},
        {"unknown endpoint family", with([](auto& b) { b[kPeer2 + layout::kPeerEndpoint] = 17; }),
         "peer 2 of 2 has an endpoint of unknown address family 17"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_buffer(c.bytes);
        ASSERT_FALSE(parsed) << c.what;
        // The full text is compared, so the numbers in each message are checked along with the
        // refusal itself.
        EXPECT_EQ(parsed.error(), std::string("Invalid configuration from the driver: ") + c.message) << c.what;
    }
}

TEST(NtConfigReader, HandshakeTimesBecomeUnixSeconds) {
    struct Case {
        std::uint64_t filetime;
        std::uint64_t seconds;
    };
    // A FILETIME counts 100 ns ticks from 1601, and 116'444'736'000'000'000 of them lead up to
    // 1970. The rest is divided by 10'000'000 and rounded down: 133'000'000'000'000'000 leaves
    // 16'555'264'000'000'000 ticks, or 1'655'526'400 seconds. Times before 1970 give 0, since an
    // unsigned subtraction would otherwise wrap to a huge value.
    const Case cases[] = {
        {0, 0},                                      // never
        {116'444'736'000'000'000ull, 0},             // the epoch itself
        {116'444'736'009'999'999ull, 0},             // still within its first second
        {116'444'736'010'000'000ull, 1},
        {133'000'000'000'000'000ull, 1'655'526'400},  // 2022-06-18 04:26:40 UTC
        {100, 0},                                    // before 1970
        {~0ull, 1'833'029'933'770},
    };
    for (const auto& c : cases) EXPECT_EQ(unix_seconds(c.filetime), c.seconds) << c.filetime;
}

}  // namespace
