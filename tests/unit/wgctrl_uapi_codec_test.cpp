/*
 * Checks the UAPI text codec on strings alone, with no socket or process involved. One half builds
 * set requests from keys and peer specs and checks their text, since line order and the closing
 * blank line are part of what is sent. The other half feeds whole replies to the errno and get
 * parsers and checks the values, or the kind of error, that come back. Keys come from key_of() and
 * reach the expected strings through hex_key(), so the round-trip test of that function supports
 * the others.
 */
#include <gtest/gtest.h>

#include "../../wgctrl/src/linux/uapi_codec.hpp"

namespace uapi = wgctrl::linux_::uapi;
namespace wg = wgctrl::platform_specific::common;

namespace {

// The fill goes in first, as it would otherwise overwrite the first byte. With the default fill
// the remaining bytes are zero, and two keys differ whenever their first bytes do.
wg::Key key_of(std::uint8_t first, std::uint8_t fill = 0) {
    wg::Key k;
    k.fill(fill);
    k[0] = first;
    return k;
}

// Two digits for each of 32 bytes. add_peer_request() writes this for a peer without a preshared
// key instead of leaving the line out.
const std::string kZeroHex(64, '0');

TEST(UapiHexKey, RoundTripAndRejections) {
    const wg::Key k = key_of(0xab, 0x01);
    const std::string hex = uapi::hex_key(k);
    EXPECT_EQ(hex.substr(0, 4), "ab01");
    EXPECT_EQ(uapi::parse_hex_key(hex), k);
    std::string upper = hex;
    // Capital digits are accepted on input although hex_key() writes small ones.
    upper[0] = 'A';
    EXPECT_EQ(uapi::parse_hex_key(upper), k);
    // One digit short (63), then one too many (65): the length has to match exactly, with no
    // padding or cutting.
    EXPECT_FALSE(uapi::parse_hex_key(hex.substr(1)));
    EXPECT_FALSE(uapi::parse_hex_key(hex + "0"));
    std::string bad = hex;
    bad[10] = 'g';
    EXPECT_FALSE(uapi::parse_hex_key(bad));
}

TEST(UapiRequests, ConfigureWithAndWithoutPort) {
    const wg::Key priv = key_of(1);
    const std::string hex = uapi::hex_key(priv);
    EXPECT_EQ(uapi::configure_request(priv, 51820).str(),
              "set=1\nprivate_key=" + hex + "\nlisten_port=51820\nreplace_peers=true\n\n");
    // Without a port the listen_port line is left out, not sent as 0. replace_peers=true is there
    // either way, so configuring drops the peers set before.
    EXPECT_EQ(uapi::configure_request(priv, std::nullopt).str(), "set=1\nprivate_key=" + hex + "\nreplace_peers=true\n\n");
}

TEST(UapiRequests, AddPeerCarriesOnePeerFully) {
    uapi::PeerSpec full;
    full.public_key = key_of(2);
    full.preshared_key = key_of(3);
    full.endpoint = wg::parse_socket_address("[fd00::1]:51820");
    full.keepalive = 25;
    // replace_allowed_ips=true is expected ahead of the first allowed_ip line, so that the new
    // list starts from empty and is not wiped after it was given.
    full.allowed_ips = {*wg::parse_prefix("10.0.0.2/32"), *wg::parse_prefix("fd00::2/128")};
    EXPECT_EQ(uapi::add_peer_request(full),
              "set=1\npublic_key=" + uapi::hex_key(key_of(2)) + "\npreshared_key=" + uapi::hex_key(key_of(3)) +
                  "\nendpoint=[fd00::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                  "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n\n");

    // Absent PSK and keepalive are stated as off; absent endpoint is not sent.
    uapi::PeerSpec bare;
    bare.public_key = key_of(4);
    EXPECT_EQ(uapi::add_peer_request(bare), "set=1\npublic_key=" + uapi::hex_key(key_of(4)) + "\npreshared_key=" +
                                                kZeroHex + "\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n\n");
}

TEST(UapiRequests, BatchAppendAndRemove) {
    // append_peer() writes neither the "set=1" line nor the closing blank line; the caller adds
    // both around the peers.
    uapi::PeerSpec a, b;
    a.public_key = key_of(5);
    b.public_key = key_of(6);
    std::string batch = "set=1\n";
    uapi::append_peer(batch, a);
    uapi::append_peer(batch, b);
    batch += '\n';
    EXPECT_EQ(batch.find("\n\n"), batch.size() - 2);  // exactly one terminator
    EXPECT_NE(batch.find("public_key=" + uapi::hex_key(key_of(6))), std::string::npos);

    EXPECT_EQ(uapi::remove_peer_request(key_of(7)),
              "set=1\npublic_key=" + uapi::hex_key(key_of(7)) + "\nremove=true\n\n");
}

TEST(UapiReplies, Errno) {
    // The number comes back with its sign, so -98 and 22 both pass through. A second line after
    // errno is an error here, and so is 99999999999, which does not fit a 32-bit int.
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"errno=0\n\n", 0},
        {"errno=-98\n\n", -98},
        {"errno=22\n\n", 22},
        {"errno=\n\n", std::nullopt},
        {"errno=x\n\n", std::nullopt},
        {"errno=0\n", std::nullopt},
        {"", std::nullopt},
        {"erno=0\n\n", std::nullopt},
        {"errno=0\nfoo=1\n\n", std::nullopt},
        {"errno=99999999999\n\n", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = uapi::parse_errno_reply(text);
        if (want) {
            ASSERT_TRUE(got.has_value()) << text;
            EXPECT_EQ(*got, *want) << text;
        } else {
            EXPECT_FALSE(got.has_value()) << text;
        }
    }
    EXPECT_EQ(uapi::parse_errno_reply("errno=0\n").error(), uapi::ParseError::Truncated);
}

TEST(UapiReplies, GetReplyWithPeersAndUnknownKeys) {
    // A public_key line opens a new peer, and the lines after it belong to that peer until the
    // next one: rx_bytes=7 goes to pk2, not pk1. fwmark and protocol_version must not make the
    // parse fail.
    const std::string pk1 = uapi::hex_key(key_of(0x11)), pk2 = uapi::hex_key(key_of(0x22));
    const std::string reply = "private_key=" + uapi::hex_key(key_of(1)) +
                              "\nlisten_port=51820\nfwmark=0\n"
                              "public_key=" + pk1 + "\npreshared_key=" + kZeroHex +
                              "\nprotocol_version=1\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=1734567890\n"
                              "last_handshake_time_nsec=123456789\ntx_bytes=1234\nrx_bytes=18446744073709551615\n"
                              "persistent_keepalive_interval=0\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                              "public_key=" + pk2 + "\nrx_bytes=7\n"
                              "errno=0\n\n";
    auto st = uapi::parse_get_reply(reply);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->private_key, key_of(1));
    EXPECT_EQ(st->listen_port, 51820);
    ASSERT_EQ(st->peers.size(), 2u);
    EXPECT_EQ(st->peers[0].public_key, key_of(0x11));
    EXPECT_EQ(st->peers[0].tx_bytes, 1234u);
    // 2^64 - 1, the largest value that 64 bits hold, has to come through uncut.
    EXPECT_EQ(st->peers[0].rx_bytes, 18446744073709551615ull);
    EXPECT_EQ(st->peers[0].endpoint, "192.0.2.1:51820");
    EXPECT_EQ(st->peers[0].last_handshake_sec, 1734567890u);
    EXPECT_EQ(st->peers[0].allowed_ips, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
    EXPECT_EQ(st->peers[1].public_key, key_of(0x22));
    EXPECT_EQ(st->peers[1].rx_bytes, 7u);
    EXPECT_EQ(st->peers[1].tx_bytes, 0u);
    EXPECT_EQ(st->peers[1].last_handshake_sec, 0u);  // never reported: never
    EXPECT_EQ(st->peers[1].endpoint, std::nullopt);
    EXPECT_EQ(st->errno_value, 0);
}

TEST(UapiReplies, GetReplyFaults) {
    const std::string pk = uapi::hex_key(key_of(0x11));
    struct Case {
        std::string text;
        // Empty means that the parse succeeds, even if the implementation reported a failure:
        // errno=-5 is handed on in errno_value for the caller to judge.
        std::optional<uapi::ParseError> error;
        int errno_value = 0;
    };
    // Numbers are held to the range of their field: 18446744073709551616 is 2^64, one past what
    // fits, and 70000 is above the highest port, 65535. errno has to be the last line and the
    // blank line has to end the text, so a reply that goes on after either is malformed.
    const Case cases[] = {
        {"errno=0\n\n", std::nullopt},
        {"errno=-5\n\n", std::nullopt, -5},
        {"listen_port=1\n\n", uapi::ParseError::MissingErrno},
        {"listen_port=1\nerrno=0\n", uapi::ParseError::Truncated},
        {"public_key=zz\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"public_key=" + pk + "\nrx_bytes=-1\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"public_key=" + pk + "\nrx_bytes=99999999999999999999\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"public_key=" + pk + "\nlast_handshake_time_sec=-1\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"public_key=" + pk + "\nlast_handshake_time_sec=\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"public_key=" + pk + "\nlast_handshake_time_sec=17e8\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"public_key=" + pk + "\nlast_handshake_time_sec=18446744073709551616\nerrno=0\n\n",
         uapi::ParseError::Malformed},
        {"listen_port=70000\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"noequals\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"=x\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"a=b\n\nerrno=0\n\n", uapi::ParseError::Malformed},
        {"errno=0\nlisten_port=1\n\n", uapi::ParseError::Malformed},
        {"\n\n", uapi::ParseError::Malformed},
    };
    for (const auto& c : cases) {
        auto st = uapi::parse_get_reply(c.text);
        if (c.error) {
            ASSERT_FALSE(st.has_value()) << c.text;
            EXPECT_EQ(st.error(), *c.error) << c.text;
        } else {
            ASSERT_TRUE(st.has_value()) << c.text;
            EXPECT_EQ(st->errno_value, c.errno_value) << c.text;
        }
    }
}

}  // namespace
