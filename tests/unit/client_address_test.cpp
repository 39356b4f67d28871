/*
 * Checks three functions on IP addresses: which ones count as special, which one is taken as the
 * client's when proxy headers are present, and how one address reads in IPv4 and IPv6 form. Each
 * test walks a table of texts, which a helper parses, so no server or network is needed. The
 * second function depends on the idea tested by the first: headers matter only when the remote
 * address is special or absent, and the forwarded list is searched for an address that is not
 * special.
 */
#include "api/client_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using api::IpAddress;
using wgctrl::platform_specific::common::parse_ip;

// Text that does not parse is a mistake in a table. It fails the test, and a default address is
// returned so that the empty optional is not read.
IpAddress ip(std::string_view text) {
    auto a = parse_ip(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddress{});
}

TEST(SpecialAddress, RangeEdges) {
    struct Case {
        const char* addr;
        bool special;
    };
    const Case cases[] = {
        // IPv4: each range's first and last address, and the neighbours just outside.
        {"0.0.0.0", true},
        {"0.0.0.1", false},
        {"0.255.255.255", false},
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"126.255.255.255", false},
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"128.0.0.0", false},
        {"169.253.255.255", false},
        {"169.254.0.0", true},
        {"169.254.255.255", true},
        {"169.255.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.167.255.255", false},
        {"192.168.0.0", true},
        {"192.168.255.255", true},
        {"192.169.0.0", false},
        {"192.0.1.255", false},
        {"192.0.2.0", true},
        {"192.0.2.255", true},
        {"192.0.3.0", false},
        {"198.51.99.255", false},
        {"198.51.100.0", true},
        {"198.51.100.255", true},
        {"198.51.101.0", false},
        {"203.0.112.255", false},
        {"203.0.113.0", true},
        {"203.0.113.255", true},
        {"203.0.114.0", false},
        {"255.255.255.254", false},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"100.64.0.1", false},  // shared address space is not in the list
        {"224.0.0.1", false},   // neither is IPv4 multicast
        // IPv6.
        {"::", true},
        {"::1", true},
        {"::2", false},
        {"::100", false},
        {"fe7f:ffff::", false},
        {"fe80::", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", true},  // /9 reaches up to feff
        {"feff:ffff::", true},
        {"fbff:ffff::", false},
        {"fc00::", true},
        {"fdff:ffff::1", true},
        {"fe00::", false},
        {"2001:db7:ffff:ffff::", false},
        {"2001:db8::", true},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db9::", false},
        {"ff00::", true},
        {"ff01::1", true},
        {"ff02::1", true},
        {"ff05::2", true},
        {"ff0e::1", false},  // global scope
        {"ff1e::1", false},  // flags set, still global scope
        {"fffe::1", false},
        {"ff0f::1", true},
        {"::ffff:127.0.0.1", false},  // mapped addresses are judged as IPv6
        {"::ffff:10.0.0.1", false},
        {"::ffff:0.0.0.0", false},
        {"::127.0.0.1", false},
        {"2606:4700::1111", false},
    };
    // For addresses starting with ff, the fourth hex digit is the scope and decides the result:
    // ff02 is special, and ff0e, with scope e, is not. The third digit holds flags and has no
    // effect, so ff1e and fffe are ordinary as well.
    for (const auto& c : cases) EXPECT_EQ(api::is_special_address(ip(c.addr)), c.special) << c.addr;
}

TEST(ClientAddress, ProxyHeaderRules) {
    struct Case {
        const char* what;
        // Absent means that no peer address is known. The result then rests on the headers alone
        // and may be empty.
        std::optional<std::string> remote;
        std::optional<std::string> forwarded_for;
        std::optional<std::string> real_ip;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ordinary remote wins over headers", "8.8.8.8", "1.1.1.1", "9.9.9.9", "8.8.8.8"},
        {"loopback without headers", "127.0.0.1", {}, {}, "127.0.0.1"},
        {"loopback v6 without headers", "::1", {}, {}, "::1"},
        {"first non-special piece", "127.0.0.1", "10.1.2.3, 8.8.4.4", {}, "8.8.4.4"},
        {"scan stops at the first ordinary address", "127.0.0.1", "1.1.1.1, 8.8.4.4", {}, "1.1.1.1"},
        {"a non-address ends the scan", "127.0.0.1", "10.1.2.3, bogus, 8.8.4.4", {}, "10.1.2.3"},
        {"non-address first: no candidate", "127.0.0.1", "bogus, 8.8.4.4", {}, "127.0.0.1"},
        {"all special: the last looked at", "127.0.0.1", "10.0.0.1, 192.168.1.1", {}, "192.168.1.1"},
        {"blanks trimmed", "127.0.0.1", " \t8.8.8.8\t , 9.9.9.9", {}, "8.8.8.8"},
        {"trailing comma", "127.0.0.1", "10.0.0.1,", {}, "10.0.0.1"},
        {"empty value", "127.0.0.1", "", "8.8.8.8", "8.8.8.8"},
        {"host:port is no address", "127.0.0.1", "8.8.8.8:80", {}, "127.0.0.1"},
        {"bracketed v6 is no address", "127.0.0.1", "[2001:4860::8888]", {}, "127.0.0.1"},
        {"host name is no address", "127.0.0.1", "example.com", {}, "127.0.0.1"},
        {"v6 piece", "127.0.0.1", "fd00::1, 2001:4860::8888", {}, "2001:4860::8888"},
        {"forwarded-for beats real-ip", "127.0.0.1", "8.8.4.4", "9.9.9.9", "8.8.4.4"},
        {"special forwarded-for still beats real-ip", "127.0.0.1", "10.9.9.9", "9.9.9.9", "10.9.9.9"},
        {"real-ip, special or not", "127.0.0.1", {}, "192.168.1.9", "192.168.1.9"},
        {"real-ip trimmed", "127.0.0.1", {}, " 9.9.9.9 ", "9.9.9.9"},
        {"real-ip not an address", "127.0.0.1", {}, "nope", "127.0.0.1"},
        {"real-ip after a useless forwarded-for", "127.0.0.1", "nope", "9.9.9.9", "9.9.9.9"},
        {"real-ip holding a list is no address", "127.0.0.1", {}, "9.9.9.9, 8.8.8.8", "127.0.0.1"},
        {"no remote: headers", {}, "10.0.0.1", {}, "10.0.0.1"},
        {"no remote, real-ip", {}, {}, "10.0.0.2", "10.0.0.2"},
        {"nothing at all", {}, {}, {}, std::nullopt},
        {"nothing usable", {}, "x", "y", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<IpAddress> remote;
        if (c.remote) remote = ip(*c.remote);
        // The views point into the strings of the case, which outlive the call. A header with an
        // empty value is passed as present, unlike one that is absent.
        std::optional<std::string_view> xff, real;
        if (c.forwarded_for) xff = *c.forwarded_for;
        if (c.real_ip) real = *c.real_ip;
        auto got = api::client_address(remote, xff, real);
        if (!c.expected) {
            // The message reads got only when the check fails, and in that case it holds an
            // address.
            EXPECT_FALSE(got) << c.what << ": got " << got->to_string();
            continue;
        }
        ASSERT_TRUE(got) << c.what;
        // Both sides are parsed addresses, so the spelling in the table does not matter.
        EXPECT_EQ(*got, ip(*c.expected)) << c.what << ": got " << got->to_string();
    }
}

TEST(MyipTexts, BothFamilies) {
    struct Case {
        const char* addr;
        // Absent when the address has no IPv4 form. The IPv6 text has no such case, so it is a
        // plain string.
        std::optional<std::string> ipv4;
        std::string ipv6;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1"},
        {"8.8.4.4", "8.8.4.4", "::ffff:8.8.4.4"},
        {"0.0.0.0", "0.0.0.0", "::ffff:0.0.0.0"},
        {"::1", "0.0.0.1", "::1"},
        {"::", "0.0.0.0", "::"},
        {"::ffff:1.2.3.4", "1.2.3.4", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "1.2.3.4", "::102:304"},
        {"::1:1.2.3.4", std::nullopt, "::1:102:304"},           // middle group neither 0 nor ffff
        {"::ffff:0:1.2.3.4", std::nullopt, "::ffff:0:102:304"},  // first 80 bits not zero
        {"2001:db8::1", std::nullopt, "2001:db8::1"},
        {"fe80::1", std::nullopt, "fe80::1"},
    };
    for (const auto& c : cases) {
        auto t = api::myip_texts(ip(c.addr));
        EXPECT_EQ(t.ipv4, c.ipv4) << c.addr;
        EXPECT_EQ(t.ipv6, c.ipv6) << c.addr;
    }
}

}  // namespace
