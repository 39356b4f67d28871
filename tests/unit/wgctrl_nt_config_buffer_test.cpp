// The configuration buffer handed to WireGuardSetConfiguration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "wgctrl_nt_support.hpp"
#include "windows/config_buffer.hpp"

namespace {

using namespace wgctrl::windows_;
namespace wgc = wgctrl::platform_specific::common;

// Bytes count up from `first` and would wrap past 0xff. The 32-byte keys used below start 0x20
// apart (0x01, 0x21, 0x41, 0x61), so no byte value occurs in two of them and a key written to the
// wrong field shows up in a byte comparison.
wgc::Key ascending_key(std::uint8_t first) {
    wgc::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// The parse result is dereferenced unchecked here and in endpoint(), so pass only literals that
// are known to parse.
wgc::IpPrefix prefix(const char* text) { return *wgc::parse_prefix(text); }
wgc::SocketAddress endpoint(const char* text) { return *wgc::parse_socket_address(text); }

// Fixture format: hex bytes separated by whitespace, with '#' starting a comment that runs to the
// end of the line. Without a '#', find() returns npos and substr() keeps the whole line.
std::vector<std::uint8_t> read_hex_fixture(const char* name) {
    std::ifstream in(std::filesystem::path(HALVANE_UNIT_TEST_DIR) / "fixtures" / name);
    // ASSERT_* needs a function returning void, so a file that can't be opened is recorded as a
    // failure here and reading goes on to return an empty vector.
    EXPECT_TRUE(in) << name;
    std::vector<std::uint8_t> out;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string byte;
        while (words >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

// Peer a sets every optional field and peer b leaves out the preshared key and keepalive, so both
// forms of a peer record are covered. The sizes add up to 80 + (136 + 3 * 24) + (136 + 2 * 24) =
// 472 bytes. The fixture file holds the same configuration, so a change here needs the same change
// there.
NtDesiredConfig two_peer_config() {
    NtDesiredConfig c;
    c.private_key = ascending_key(0x01);
    c.listen_port = 51820;
    NtPeerEntry a;
    a.public_key = ascending_key(0x21);
    a.preshared_key = ascending_key(0x41);
    a.endpoint = endpoint("192.0.2.1:51820");
    a.keepalive = 25;
    a.allowed_ips = {prefix("10.0.0.2/32"), prefix("fd00::2/128"), prefix("10.1.0.0/16")};
    NtPeerEntry b;
    b.public_key = ascending_key(0x61);
    b.endpoint = endpoint("[2001:db8::1]:443");
    b.allowed_ips = {prefix("0.0.0.0/0"), prefix("::/0")};
    c.peers = {a, b};
    return c;
}

std::uint32_t u32_at(const NtConfigBuffer& b, std::size_t off) {
    const auto* p = b.data() + off;
    // Reads little-endian whatever the host order is. The top byte is widened to unsigned before
    // the shift because a uint8_t promotes to int, where a value of 0x80 or more would land in the
    // sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t u16_at(const NtConfigBuffer& b, std::size_t off) {
    return static_cast<std::uint16_t>(b.data()[off] | b.data()[off + 1] << 8);
}

TEST(NtConfigBuffer, TwoPeersMatchTheFixtureByteForByte) {
    const auto expected = read_hex_fixture("nt_config_two_peers.hex");
    const auto buffer = build_config_buffer(two_peer_config());
    ASSERT_EQ(buffer.size(), 472u);
    // Sizes are compared before the loop, which indexes both buffers by expected.size().
    ASSERT_EQ(expected.size(), buffer.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(buffer.data()[i], expected[i]) << "first difference at offset " << i;
}

TEST(NtConfigBuffer, SizeIsExactAndRecordsStayAligned) {
    struct Case {
        std::vector<std::size_t> allowed_per_peer;
        std::size_t size;
    };
    // The size is 80 for the interface plus 136 per peer plus 24 per allowed IP, so {1, 3} gives
    // 80 + 160 + 208 = 448. All three record sizes are multiples of 8, so records packed back to
    // back stay aligned as long as the buffer itself starts aligned.
    const Case cases[] = {{{}, 80}, {{0}, 216}, {{1, 3}, 80 + 136 + 24 + 136 + 72}, {{2, 2, 2}, 80 + 3 * 184}};
    for (const auto& c : cases) {
        NtDesiredConfig config;
        for (std::size_t n : c.allowed_per_peer) {
            NtPeerEntry peer;
            // The same prefix is repeated n times, as only the number of entries matters to the
            // size and duplicates are kept.
            peer.allowed_ips.assign(n, prefix("10.0.0.1/32"));
            config.peers.push_back(peer);
        }
        const auto buffer = build_config_buffer(config);
        EXPECT_EQ(config_buffer_size(config), c.size);
        EXPECT_EQ(buffer.size(), c.size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 8, 0u);
    }
}

TEST(NtConfigBuffer, InterfaceFlagsFollowWhatIsPresent) {
    // The bits seen here are 2 for the private key, 4 for the listen port and 8 for replacing the
    // peers. The last is set even when the configuration is empty, so an empty configuration
    // clears the driver's peer list.
    NtDesiredConfig config;
    config.private_key = ascending_key(1);
    auto buffer = build_config_buffer(config);
    EXPECT_EQ(u32_at(buffer, layout::kInterfaceFlags), 10u);  // replace peers + private key
    EXPECT_EQ(u16_at(buffer, layout::kInterfaceListenPort), 0u);
    EXPECT_EQ(u32_at(buffer, layout::kInterfacePeersCount), 0u);

    config.listen_port = 51820;
    buffer = build_config_buffer(config);
    EXPECT_EQ(u32_at(buffer, layout::kInterfaceFlags), 14u);
    EXPECT_EQ(u16_at(buffer, layout::kInterfaceListenPort), 51820u);

    // Assigning {} drops both the key and the port from the earlier steps, which takes the flags
    // from 14 back to 8.
    config = {};
    buffer = build_config_buffer(config);
    EXPECT_EQ(u32_at(buffer, layout::kInterfaceFlags), 8u);  // nothing but the peer replacement
}

TEST(NtConfigBuffer, PeerWithoutEndpointIsSentAsIpv4AnyPortZeroWithTheEndpointFlag) {
    NtDesiredConfig config;
    NtPeerEntry peer;
    peer.public_key = ascending_key(9);
    config.peers = {peer};
    const auto buffer = build_config_buffer(config);
    const std::size_t p = layout::kInterfaceSize;
    // Bits 2 (preshared key) and 4 (keepalive) stay clear for a peer that has neither. A full
    // configuration replaces all peers, so there is no old value to clear, whereas a batch sets
    // both bits regardless.
    EXPECT_EQ(u32_at(buffer, p + layout::kPeerFlags), 9u);  // public key + endpoint
    EXPECT_EQ(u16_at(buffer, p + layout::kPeerEndpoint), 2u);
    // The endpoint field takes 28 bytes, enough for an IPv6 socket address. The family fills the
    // first two, and the rest must be zero so that no stale bytes reach the driver.
    for (std::size_t i = 2; i < 28; ++i) EXPECT_EQ(buffer.data()[p + layout::kPeerEndpoint + i], 0) << i;
}

TEST(NtConfigBuffer, LogsOneEndpointLinePerPeerAndNothingElse) {
    // The capture has to exist before the build, because the endpoint lines are logged while the
    // buffer is being filled.
    nt_test::LogCapture log;
    const auto config = two_peer_config();
    (void)build_config_buffer(config);
    const std::vector<std::string> expected = {
        "info|wgctrl::platform_specific::windows::interface|endpoint: 192.0.2.1:51820",
        "info|wgctrl::platform_specific::windows::interface|endpoint: [2001:db8::1]:443",
    };
    EXPECT_EQ(log.lines(), expected);
}

// A single-peer change is the two-peer fixture's first peer behind an interface
// record that changes nothing, with "replace allowed IPs" added to its flags.
TEST(NtConfigBuffer, PeerUpdateCarriesOnlyThatPeerAndLeavesTheInterfaceAlone) {
    const auto whole = read_hex_fixture("nt_config_two_peers.hex");
    const auto config = two_peer_config();
    const auto buffer = build_peer_update(config.peers[0]);
    // Peer a takes 136 + 72 = 208 bytes, which makes the whole update 288 bytes.
    const std::size_t peer_bytes = 136 + 3 * 24;
    ASSERT_EQ(buffer.size(), 80 + peer_bytes);

    // The interface record stays zero apart from the peer count. With the replace-peers bit (8)
    // clear, the driver keeps its other peers, and with bits 2 and 4 clear it keeps its key and
    // port.
    std::vector<std::uint8_t> expected(80, 0);
    // Setting one byte is enough for a count below 256, since the field is little-endian and the
    // other three bytes are already zero.
    expected[layout::kInterfacePeersCount] = 1;
    expected.insert(expected.end(), whole.begin() + 80, whole.begin() + 80 + peer_bytes);
    expected[80 + layout::kPeerFlags] |= layout::kPeerReplaceAllowedIps;
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(buffer.data()[i], expected[i]) << "first difference at offset " << i;
    // The flags are spelled out as numbers as well, giving 47, so that a wrong layout constant
    // can't cancel itself out by being used on both sides of the comparison.
    EXPECT_EQ(u32_at(buffer, 80 + layout::kPeerFlags), 1u | 2 | 4 | 8 | 32);
}

TEST(NtConfigBuffer, PeerRemovalIsTheKeyAndTheRemoveFlagOnly) {
    const auto buffer = build_peer_removal(ascending_key(0x21));
    ASSERT_EQ(buffer.size(), 80u + 136u);
    std::vector<std::uint8_t> expected(216, 0);
    expected[layout::kInterfacePeersCount] = 1;
    // 1 says the public key is present and 64 asks for removal, 65 in all. Endpoint, keepalive and
    // allowed-IP count remain zero without flags of their own.
    expected[80 + layout::kPeerFlags] = 1 | 64;
    const auto key = ascending_key(0x21);
    std::copy(key.begin(), key.end(), expected.begin() + 80 + layout::kPeerPublicKey);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size()), expected);
}

// A batch is the removals' records, then the set peers' records, behind one
// interface record that changes nothing. Set peers always state a preshared key
// and keepalive (zero clears them); the endpoint only where one is sent.
TEST(NtConfigBuffer, PeerBatchMatchesTheFixturesRecordsWithTheBatchFlags) {
    const auto whole = read_hex_fixture("nt_config_two_peers.hex");
    const auto config = two_peer_config();
    const wgc::Key removed = ascending_key(0x91);
    const std::vector<wgc::Key> removals = {removed};
    // Each entry points into config.peers, so `config` must outlive `set` and its peer vector must
    // not grow in between. The bool says whether that peer's endpoint is sent.
    const std::vector<NtBatchPeer> set = {{&config.peers[0], true}, {&config.peers[1], false}};
    // build_peer_removal also runs while this capture is active, so the single expected line shows
    // that removals log nothing either.
    nt_test::LogCapture log;
    const auto buffer = build_peer_batch(removals, set);

    const std::size_t a_bytes = 136 + 3 * 24, b_bytes = 136 + 2 * 24;
    std::vector<std::uint8_t> expected(80, 0);
    // One removal plus two set peers. The records take 136, 208 and 184 bytes after the
    // interface's 80, 608 in total, with peer A starting at 216 and peer B at 424.
    expected[layout::kInterfacePeersCount] = 3;
    // The removal, as build_peer_removal writes it.
    const auto removal = build_peer_removal(removed);
    expected.insert(expected.end(), removal.data() + 80, removal.data() + removal.size());
    // Peer A: psk, keepalive and endpoint as in the fixture; its allowed IPs replace the driver's.
    const std::size_t a = expected.size();
    expected.insert(expected.end(), whole.begin() + 80, whole.begin() + 80 + a_bytes);
    expected[a + layout::kPeerFlags] = 1 | 2 | 4 | 8 | 32;
    // Peer B: no psk or keepalive, stated as zero; no endpoint, so none and no flag.
    const std::size_t b = expected.size();
    expected.insert(expected.end(), whole.begin() + 80 + a_bytes, whole.begin() + 80 + a_bytes + b_bytes);
    expected[b + layout::kPeerFlags] = 1 | 2 | 4 | 32;
    // The fixture's record holds an IPv6 endpoint, so all 28 bytes are wiped, family included. An
    // endpoint that isn't sent has family 0 here, unlike the IPv4 any address of a full
    // configuration.
    std::fill_n(expected.begin() + b + layout::kPeerEndpoint, 28, 0);

    ASSERT_EQ(buffer.size(), expected.size());
    EXPECT_EQ(peer_batch_size(removals, set), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(buffer.data()[i], expected[i]) << "first difference at offset " << i;
    // Only the endpoint sent is logged.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info|wgctrl::platform_specific::windows::interface|endpoint: 192.0.2.1:51820"}));
}

TEST(NtConfigBuffer, PeerBatchOfOnlyRemovalsOrOnlyPeers) {
    const auto config = two_peer_config();
    const std::vector<wgc::Key> removals = {ascending_key(1), ascending_key(2)};
    auto buffer = build_peer_batch(removals, {});
    // Two bare peer records of 136 bytes follow the interface, 352 bytes in all. The second one
    // starts at 216, and its key beginning with 2 shows that removals keep the order they were
    // given in.
    ASSERT_EQ(buffer.size(), 80u + 2 * 136);
    EXPECT_EQ(u32_at(buffer, layout::kInterfaceFlags), 0u);
    EXPECT_EQ(u32_at(buffer, layout::kInterfacePeersCount), 2u);
    EXPECT_EQ(u32_at(buffer, 80 + 136 + layout::kPeerFlags), 1u | 64);
    EXPECT_EQ(buffer.data()[80 + 136 + layout::kPeerPublicKey], 2);

    const std::vector<NtBatchPeer> set = {{&config.peers[1], true}};
    buffer = build_peer_batch({}, set);
    ASSERT_EQ(buffer.size(), 80u + 136 + 2 * 24);
    EXPECT_EQ(u32_at(buffer, layout::kInterfacePeersCount), 1u);
    // This peer has no preshared key or keepalive, yet bits 2 and 4 are set so that the driver
    // clears any old ones. Bit 8 is there because the entry asks for its endpoint to be sent.
    EXPECT_EQ(u32_at(buffer, 80 + layout::kPeerFlags), 1u | 2 | 4 | 8 | 32);
    EXPECT_EQ(u16_at(buffer, 80 + layout::kPeerEndpoint), kAfInet6);
}

}  // namespace
