/*
 * Parses and prints keys, IP addresses, prefixes and socket addresses, accepting strict forms
 * only. Larger forms are built from smaller ones: a socket address or prefix hands its host part
 * to the IP parsers and its number to parse_decimal, and an IPv6 text may end in an IPv4 one. The
 * public parsers report failure through an empty or error result, so nothing half-filled reaches
 * the caller. The key functions go through libsodium and initialise it first.
 */
#include "wgctrl/text.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "secret.hpp"

namespace wgctrl::platform_specific::common {

namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; a function-local static keeps it to one call.
    static const int once = sodium_init();
    (void)once;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal without sign or leading zeros ("0" itself is fine), at most max_digits long.
std::optional<unsigned> parse_decimal(std::string_view s, std::size_t max_digits, unsigned max_value) {
    // The digit limit also keeps v from overflowing: callers allow at most 5 digits, so v stays
    // under 100000 until the range check.
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max_value) return std::nullopt;
    return v;
}

// Strict dotted quad: four decimal octets, no leading zeros (an octal reading
// would otherwise differ between tools).
bool parse_ipv4(std::string_view s, std::uint8_t* out) {
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all that is left, so "1.2.3.4.5" leaves "4.5", which parse_decimal
        // refuses at the dot.
        std::size_t end = part < 3 ? s.find('.', start) : s.size();
        if (end == std::string_view::npos) return false;
        auto v = parse_decimal(s.substr(start, end - start), 3, 255);
        if (!v) return false;
        // Written as it goes, so out may be partly filled when a later octet fails.
        out[part] = static_cast<std::uint8_t>(*v);
        start = end + 1;
    }
    return true;
}

// Groups before "::" collect in head, those after it in tail, and the gap is filled at the end:
// "2001:db8::1" gives head 2001, db8 and tail 1, so groups 0, 1 and 7 are set. out needs 16 bytes
// and is written only on success.
bool parse_ipv6(std::string_view s, std::uint8_t* out) {
    std::uint16_t head[8]{}, tail[8]{};
    int nh = 0, nt = 0;
    bool compressed = false;
    const std::size_t n = s.size();
    std::size_t i = 0;
    if (n < 2) return false;
    // A leading colon is valid only as "::"; for "::" alone the loop does not run and the groups
    // stay zero.
    if (s[0] == ':') {
        if (s[1] != ':') return false;
        compressed = true;
        i = 2;
    }
    auto push = [&](std::uint16_t g) {
        // Refuses a ninth group before either array of eight can overrun.
        if (nh + nt >= 8) return false;
        if (compressed) tail[nt++] = g; else head[nh++] = g;
        return true;
    };
    while (i < n) {
        std::size_t j = i;
        bool dotted = false;
        while (j < n && s[j] != ':') {
            if (s[j] == '.') dotted = true;
            ++j;
        }
        std::string_view piece = s.substr(i, j - i);
        // Catches a third colon in a row, as in "1:::2".
        if (piece.empty()) return false;
        if (dotted) {
            // An embedded IPv4 address ends the text and fills two groups.
            if (j != n) return false;
            std::uint8_t v4[4];
            if (!parse_ipv4(piece, v4)) return false;
            if (!push(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]))) return false;
            if (!push(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]))) return false;
            break;
        }
        if (piece.size() > 4) return false;
        unsigned g = 0;
        for (char c : piece) {
            int h = hex_value(c);
            if (h < 0) return false;
            g = g << 4 | static_cast<unsigned>(h);
        }
        if (!push(static_cast<std::uint16_t>(g))) return false;
        if (j == n) break;
        if (j + 1 < n && s[j + 1] == ':') {
            // A second "::" would leave the size of each gap undecided.
            if (compressed) return false;
            compressed = true;
            i = j + 2;
        } else {
            i = j + 1;
            if (i == n) return false;  // trailing single colon
        }
    }
    const int total = nh + nt;
    // "::" must stand for at least one group, so at most seven may be written beside it; without
    // it exactly eight are required.
    if (compressed ? total > 7 : total != 8) return false;
    std::uint16_t groups[8]{};
    for (int k = 0; k < nh; ++k) groups[k] = head[k];
    // The tail is aligned to the end: three groups go to 5, 6 and 7.
    for (int k = 0; k < nt; ++k) groups[8 - nt + k] = tail[k];
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
    }
    return true;
}

std::string ipv4_text(const std::uint8_t* b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
    unsigned g[8];
    for (int k = 0; k < 8; ++k) g[k] = static_cast<unsigned>(b[2 * k] << 8 | b[2 * k + 1]);
    // IPv4-mapped addresses keep their dotted tail.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff)
        return "::ffff:" + ipv4_text(b.data() + 12);
    // Longest run of two or more zero groups, the first one on a tie.
    int best_start = -1, best_len = 0;
    // For 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 are equally long; the strict comparison keeps
    // the first, giving "2001:db8::1:0:0:1".
    for (int k = 0; k < 8;) {
        if (g[k] != 0) { ++k; continue; }
        int start = k;
        while (k < 8 && g[k] == 0) ++k;
        if (k - start > best_len) { best_len = k - start; best_start = start; }
    }
    // A single zero group is printed as "0", not shortened.
    if (best_len < 2) best_start = -1;
    std::string out;
    char buf[8];
    for (int k = 0; k < 8; ++k) {
        if (k == best_start) {
            out += "::";
            // The loop's own ++k steps over the last group of the run.
            k += best_len - 1;
            continue;
        }
        // After "::" no further colon is due.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[k]);
        out += buf;
    }
    return out;
}

}  // namespace

std::expected<Key, KeyError> parse_key(std::string_view text) {
    ensure_sodium();
    // Room for the longest decode so a wrong length is told apart from bad text.
    std::vector<unsigned char> buf(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Asking for end makes libsodium stop at the first foreign character instead of failing, so
    // the comparison with the text's end is what refuses trailing characters.
    const bool decoded = sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &len, &end,
                                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
                         end == text.data() + text.size();
    std::expected<Key, KeyError> out = std::unexpected(KeyError::NotBase64);
    if (decoded && len != 32) out = std::unexpected(KeyError::WrongLength);
    if (decoded && len == 32) {
        // Filled in place: the key may be a private one, and no copy of it is left behind.
        out.emplace();
        std::memcpy(out->data(), buf.data(), 32);
    }
    // Done on every outcome, since a refused text may also have decoded to key bytes.
    scrub(buf.data(), buf.size());
    return out;
}

std::string encode_key(const Key& key) {
    ensure_sodium();
    // 44 characters and the terminator.
    char buf[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(buf, sizeof buf, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return buf;
}

Key public_key_of(const Key& private_key) {
    ensure_sodium();
    Key pub{};
    // Clamping happens inside; the all-zero result it rejects cannot come from the base point.
    (void)crypto_scalarmult_base(pub.data(), private_key.data());
    return pub;
}

std::string IpAddress::to_string() const { return v6 ? ipv6_text(bytes) : ipv4_text(bytes.data()); }

std::optional<IpAddress> parse_ip(std::string_view text) {
    IpAddress a;
    if (text.find(':') != std::string_view::npos) {
        a.v6 = true;
        if (!parse_ipv6(text, a.bytes.data())) return std::nullopt;
    } else if (!parse_ipv4(text, a.bytes.data())) {
        return std::nullopt;
    }
    return a;
}

std::string IpPrefix::to_string() const { return address.to_string() + "/" + std::to_string(length); }

std::optional<IpPrefix> parse_prefix(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = parse_ip(text.substr(0, slash));
    if (!addr) return std::nullopt;
    // A second slash ends up in this text and is refused, as are an empty length and "08".
    auto len = parse_decimal(text.substr(slash + 1), 3, addr->v6 ? 128 : 32);
    if (!len) return std::nullopt;
    return IpPrefix{*addr, static_cast<std::uint8_t>(*len)};
}

std::string SocketAddress::to_string() const {
    const std::string host = address.to_string();
    return (address.v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress sa;
    std::string_view port_text;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        // The size test must precede the index. In "[::1]:51820" close is 4, so the host is "::1"
        // and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        sa.address.v6 = true;
        if (!parse_ipv6(text.substr(1, close - 1), sa.address.bytes.data())) return std::nullopt;
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        // An IPv6 address without brackets fails here, as the part before its first colon is no
        // dotted quad.
        if (!parse_ipv4(text.substr(0, colon), sa.address.bytes.data())) return std::nullopt;
        port_text = text.substr(colon + 1);
    }
    // Port 0 is accepted, which is_unset needs to see; 65536 passes the digit limit but not the
    // range.
    auto port = parse_decimal(port_text, 5, 65535);
    if (!port) return std::nullopt;
    sa.port = static_cast<std::uint16_t>(*port);
    return sa;
}

}  // namespace wgctrl::platform_specific::common
