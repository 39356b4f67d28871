/*
 * Checks the text forms of keys, IP addresses, prefixes and socket addresses: what the parsers
 * accept, what they refuse and how a parsed value prints again. The tests are tables of input and
 * expected result walked by a loop, and the three address tables share one case type. An accepted
 * address must print in one canonical spelling, whatever spelling came in. Each loop asserts that
 * a value is present before reading it, and adds the input to the failure message so the bad row
 * can be found.
 */
#include <gtest/gtest.h>

#include <string>

#include "wgctrl/text.hpp"

namespace wg = wgctrl::platform_specific::common;

namespace {

// RFC 7748 section 6.1 test vector (Alice).
constexpr const char* kAlicePriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
// The X25519 public key that belongs to kAlicePriv; the two form a pair and can only be changed
// together.
constexpr const char* kAlicePub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

TEST(KeyText, RoundTripAndDerivation) {
    auto priv = wg::parse_key(kAlicePriv);
    ASSERT_TRUE(priv.has_value());
    EXPECT_EQ(wg::encode_key(*priv), kAlicePriv);
    EXPECT_EQ(wg::encode_key(wg::public_key_of(*priv)), kAlicePub);

    wg::Key all{};
    // Runs from 255 down in steps of 7 to 255 - 31 * 7 = 38 without wrapping, so all 32 bytes
    // differ and a lost or swapped byte would show.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(0xff - i * 7);
    auto back = wg::parse_key(wg::encode_key(all));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
}

TEST(KeyText, Rejections) {
    // A 32-byte key is 43 base64 characters and one '='. Text that is proper base64 of another
    // size gives WrongLength, anything malformed gives NotBase64. The 43 characters carry 258
    // bits, two more than the key needs; B sets one of those spare bits, so accepting it would
    // give one key two spellings. The NUL case passes its length, 45, since the literal alone
    // would be cut to the valid 44 characters.
    const std::pair<std::string, wg::KeyError> cases[] = {
        {"", wg::KeyError::WrongLength},
        {"AAAA", wg::KeyError::WrongLength},                                           // 3 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", wg::KeyError::WrongLength},   // 31 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", wg::KeyError::WrongLength},  // 35 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", wg::KeyError::WrongLength},  // 36 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", wg::KeyError::NotBase64},      // padding missing
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", wg::KeyError::NotBase64},    // padding too long
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-_", wg::KeyError::NotBase64},     // URL alphabet
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", wg::KeyError::NotBase64},     // stray low bits
        {" AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", wg::KeyError::NotBase64},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", wg::KeyError::NotBase64},
        {std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\0", 45), wg::KeyError::NotBase64},
        {"not a key at all", wg::KeyError::NotBase64},
    };
    for (const auto& [text, err] : cases) {
        auto r = wg::parse_key(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), err) << text;
    }
    // The well-formed neighbour of the rows above, which shows that their defects and not the run
    // of A's cause the refusals.
    EXPECT_TRUE(wg::parse_key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").has_value());
}

TEST(KeyText, LongInputIsRejectedNotTruncated) {
    // 1 << 20 is a multiple of 4, so this is valid base64 for 786432 bytes. That makes WrongLength
    // the right error, and a decoder that stopped after 32 bytes would wrongly succeed.
    std::string huge(1 << 20, 'A');
    auto r = wg::parse_key(huge);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), wg::KeyError::WrongLength);
}

// Input and the canonical text it must print as (nullptr: must be rejected).
struct IpCase {
    const char* in;
    const char* out;
};

TEST(IpText, ParseAndCanonicalForm) {
    const IpCase cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"10.0.0.1", "10.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"FD00::0001", "fd00::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of two equal runs
        {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // a single zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"::1.2.3.4", "::102:304"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        // rejected
        {"", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.0.0.1", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.04", nullptr},
        {"1..3.4", nullptr},
        {"1.2.3.4.", nullptr},
        {"+1.2.3.4", nullptr},
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"0x1.2.3.4", nullptr},
        {"1234.1.1.1", nullptr},
        {"localhost", nullptr},
        {":", nullptr},
        {":::", nullptr},
        {":1::2", nullptr},
        {"1::2:", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"::1:2:3:4:5:6:7:8", nullptr},
        {"12345::", nullptr},
        {"g::", nullptr},
        {"fe80::1%eth0", nullptr},
        {"[::1]", nullptr},
        {"::1.2.3.4:5", nullptr},
        {"1.2.3.4::", nullptr},
        {"::256.1.1.1", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
    };
    for (const auto& c : cases) {
        auto ip = wg::parse_ip(c.in);
        if (!c.out) {
            EXPECT_FALSE(ip.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(ip.has_value()) << c.in;
        EXPECT_EQ(ip->to_string(), c.out) << c.in;
        // The canonical text parses back to the same address.
        EXPECT_EQ(wg::parse_ip(ip->to_string()), ip) << c.in;
    }
}

// Bytes are in network order from index 0, so an IPv4 address occupies the first four and v6 tells
// how many count.
TEST(IpText, FamilyAndBytes) {
    auto v4 = wg::parse_ip("192.0.2.7");
    ASSERT_TRUE(v4.has_value());
    EXPECT_FALSE(v4->v6);
    EXPECT_EQ(v4->bytes[0], 192);
    EXPECT_EQ(v4->bytes[3], 7);
    auto v6 = wg::parse_ip("fd00::1");
    ASSERT_TRUE(v6.has_value());
    EXPECT_TRUE(v6->v6);
    EXPECT_EQ(v6->bytes[0], 0xfd);
    EXPECT_EQ(v6->bytes[15], 1);
}

TEST(PrefixText, AddressKeptAsSuppliedAndLengthChecked) {
    const IpCase cases[] = {
        {"10.0.0.1/24", "10.0.0.1/24"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"10.1.2.3/32", "10.1.2.3/32"},
        {"fd00::5/64", "fd00::5/64"},
        {"FD00:0::1/128", "fd00::1/128"},
        {"::/0", "::/0"},
        {"10.0.0.1/33", nullptr},
        {"fd00::1/129", nullptr},
        {"10.0.0.1/", nullptr},
        {"10.0.0.1", nullptr},
        {"/24", nullptr},
        {"10.0.0.1/024", nullptr},
        {"10.0.0.1/-1", nullptr},
        {"10.0.0.1/+8", nullptr},
        {"10.0.0.1/8/8", nullptr},
        {"10.0.0.1/ 8", nullptr},
        {"10.0.0.1/1000", nullptr},
        {"hello/8", nullptr},
        {"fe80::1%1/64", nullptr},
    };
    for (const auto& c : cases) {
        auto p = wg::parse_prefix(c.in);
        if (!c.out) {
            EXPECT_FALSE(p.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(p.has_value()) << c.in;
        EXPECT_EQ(p->to_string(), c.out) << c.in;
    }
}

TEST(SocketAddressText, ParseAndPrint) {
    // IPv6 needs brackets and IPv4 must not have them: without them "::1:5" is itself a complete
    // IPv6 address, so no port could be told apart. Ports run from 0 to 65535 with no leading
    // zero, and host names are refused, not looked up.
    const IpCase cases[] = {
        {"1.2.3.4:51820", "1.2.3.4:51820"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"10.0.0.1:65535", "10.0.0.1:65535"},
        {"[::1]:5", "[::1]:5"},
        {"[FD00:0:0::1]:51820", "[fd00::1]:51820"},
        {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4", nullptr},
        {"1.2.3.4:05", nullptr},
        {"1.2.3.4:-1", nullptr},
        {"1.2.3.4:80:80", nullptr},
        {"::1:5", nullptr},
        {"[::1]", nullptr},
        {"[::1]:", nullptr},
        {"[::1]5", nullptr},
        {"[1.2.3.4]:5", nullptr},
        {"[fe80::1%eth0]:5", nullptr},
        {"[::1:5", nullptr},
        {"example.com:51820", nullptr},
        {":51820", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto sa = wg::parse_socket_address(c.in);
        if (!c.out) {
            EXPECT_FALSE(sa.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(sa.has_value()) << c.in;
        EXPECT_EQ(sa->to_string(), c.out) << c.in;
    }
}

TEST(ParsersOnHostileInput, LongTextsAreRejectedQuickly) {
    // Parsers are linear: a megabyte of colons or digits must not hang or recurse.
    const std::string colons(1 << 20, ':');
    const std::string digits(1 << 20, '1');
    const std::string dots(1 << 20, '.');
    // Pointers spare a copy of each megabyte string.
    for (const auto* s : {&colons, &digits, &dots}) {
        EXPECT_FALSE(wg::parse_ip(*s).has_value());
        EXPECT_FALSE(wg::parse_prefix(*s).has_value());
        EXPECT_FALSE(wg::parse_socket_address(*s).has_value());
        // With brackets and a valid port around it, the long text itself is the only thing wrong,
        // so the refusal has to come from the address inside.
        EXPECT_FALSE(wg::parse_socket_address("[" + *s + "]:1").has_value());
    }
}

}  // namespace
