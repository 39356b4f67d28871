/*
 * Picks the address a client is reported under and renders it as text. client_address trusts the
 * connection's own peer when it is public, and otherwise reads the proxy headers, with
 * is_special_address deciding what counts as public. myip_texts then turns an address into its
 * IPv4 and IPv6 forms. The functions share no state.
 */
#include "api/client_address.hpp"

namespace api {
namespace {

using wgctrl::platform_specific::common::parse_ip;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool in_v4(const IpAddress& a, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, int len) {
    const std::uint32_t addr = (std::uint32_t(a.bytes[0]) << 24) | (std::uint32_t(a.bytes[1]) << 16) |
                               (std::uint32_t(a.bytes[2]) << 8) | a.bytes[3];
    const std::uint32_t net = (std::uint32_t(b0) << 24) | (std::uint32_t(b1) << 16) | (std::uint32_t(b2) << 8);
    const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t(0) << (32 - len);
    return (addr & mask) == (net & mask);
}

}  // namespace

bool is_special_address(const IpAddress& a) {
    if (!a.v6) {
        const auto& b = a.bytes;
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return true;
        return in_v4(a, 10, 0, 0, 8) || in_v4(a, 127, 0, 0, 8) || in_v4(a, 169, 254, 0, 16) ||
               in_v4(a, 172, 16, 0, 12) || in_v4(a, 192, 168, 0, 16) || in_v4(a, 192, 0, 2, 24) ||
               in_v4(a, 198, 51, 100, 24) || in_v4(a, 203, 0, 113, 24);
    }
    const auto& b = a.bytes;
    bool zero15 = true;
    for (int i = 0; i < 15; ++i) zero15 = zero15 && b[i] == 0;
    if (zero15 && (b[15] == 0 || b[15] == 1)) return true;            // :: and ::1
    if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return true;           // fe80::/9
    if ((b[0] & 0xfe) == 0xfc) return true;                           // fc00::/7
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;  // 2001:db8::/32
    // The low nibble of the second byte is the scope: ff02::1 is special, ff0e::1 is not.
    if (b[0] == 0xff) return (b[1] & 0x0f) != 0x0e;                   // multicast but global scope
    return false;
}

std::optional<IpAddress> client_address(const std::optional<IpAddress>& remote,
                                        std::optional<std::string_view> forwarded_for,
                                        std::optional<std::string_view> real_ip) {
    if (remote && !is_special_address(*remote)) return remote;
    if (forwarded_for) {
        std::optional<IpAddress> candidate;
        std::string_view rest = *forwarded_for;
        for (;;) {
            auto comma = rest.find(',');
            auto parsed = parse_ip(trim(rest.substr(0, comma)));
            if (!parsed) break;
            candidate = parsed;
            if (!is_special_address(*parsed)) break;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // Even a special candidate wins over X-Real-IP, which counts only when the first entry did
        // not parse.
        if (candidate) return candidate;
    }
    if (real_ip)
        if (auto parsed = parse_ip(trim(*real_ip))) return parsed;
    // Here remote is special or absent.
    return remote;
}

MyipTexts myip_texts(const IpAddress& a) {
    MyipTexts out;
    if (!a.v6) {
        out.ipv4 = a.to_string();
        out.ipv6 = "::ffff:" + a.to_string();
        return out;
    }
    bool zero80 = true;
    for (int i = 0; i < 10; ++i) zero80 = zero80 && a.bytes[i] == 0;
    const bool mid_zero = a.bytes[10] == 0 && a.bytes[11] == 0;
    const bool mid_ones = a.bytes[10] == 0xff && a.bytes[11] == 0xff;
    if (zero80 && (mid_zero || mid_ones)) {
        IpAddress v4;
        for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
        out.ipv4 = v4.to_string();
    }
    out.ipv6 = a.to_string();
    return out;
}

}  // namespace api
