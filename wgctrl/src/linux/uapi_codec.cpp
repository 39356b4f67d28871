/*
 * Turns settings into the key=value text of UAPI set requests, and UAPI replies back into values.
 * Each request starts with "set=1" and ends with an empty line; between them the order of lines
 * carries meaning, because a public_key line opens a peer and the lines after it belong to that
 * peer. The parsers first require a complete reply and refuse malformed numbers and keys instead
 * of guessing. Builders that return a SecretString reserve their whole size first, so that growing
 * the text does not leave key material in freed memory.
 */
#include "uapi_codec.hpp"

#include <charconv>

namespace wgctrl::linux_::uapi {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes both cases, though keys are written in lower case; -1 marks any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole text must be one number that fits T: "65536" fails for a 16-bit port, and so do
// "51820x", "-1", "+1" and an empty string.
template <class T>
std::optional<T> parse_uint(std::string_view s) {
    if (s.empty()) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// errno may be negative in some implementations' replies.
std::optional<int> parse_int(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Nothing is escaped, so a newline in the value would start another line of the request.
void append_line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += '=';
    out.append(value);
    out += '\n';
}

// Written straight into `out`: no temporary copy of a private key is left behind.
void append_key_line(std::string& out, std::string_view key, const common_key& value) {
    out.append(key);
    out += '=';
    // High half first: the byte 0xa7 becomes "a7".
    for (const std::uint8_t b : value) {
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    out += '\n';
}

}  // namespace

std::string hex_key(const common_key& key) {
    std::string out(64, '0');
    for (std::size_t i = 0; i < key.size(); ++i) {
        out[2 * i] = kHex[key[i] >> 4];
        out[2 * i + 1] = kHex[key[i] & 0xf];
    }
    return out;
}

std::optional<common_key> parse_hex_key(std::string_view hex) {
    // The exact length is checked first, so the index pairs below stay inside the text.
    if (hex.size() != 64) return std::nullopt;
    common_key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "a7", hi is 10 and lo is 7, which gives 10 * 16 + 7 = 167, or 0xa7.
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
}

wgctrl::platform_specific::common::SecretString configure_request(const common_key& private_key,
                                                                  std::optional<std::uint16_t> listen_port) {
    std::string out;
    // Large enough up front that appending never moves (and so never leaves) the key.
    out.reserve(160);
    // The longest text is 6 + 77 + 18 + 19 + 1 = 121 bytes with a five-digit port, well within the
    // reserved 160. This assignment reuses that buffer.
    out = "set=1\n";
    append_key_line(out, "private_key", private_key);
    // Without a port the line is left out, and the implementation keeps the port it has.
    if (listen_port) append_line(out, "listen_port", std::to_string(*listen_port));
    // No peer follows in this request, so it leaves the device without peers; they have to be
    // added afterwards.
    append_line(out, "replace_peers", "true");
    out += '\n';
    return wgctrl::platform_specific::common::SecretString(std::move(out));
}

// Appends one peer section without the "set=1" line or the closing empty line, so that callers can
// put several in one request. public_key must come first, as it selects the peer that the other
// lines change.
void append_peer(std::string& out, const PeerSpec& peer) {
    append_key_line(out, "public_key", peer.public_key);
    // PSK and keepalive are always stated, so a peer left behind in the
    // implementation by an earlier failure is fully redefined.
    append_key_line(out, "preshared_key", peer.preshared_key.value_or(common_key{}));
    // Unlike the key and the keepalive, a missing endpoint is not stated, so one the
    // implementation already knows stays in use.
    if (peer.endpoint) append_line(out, "endpoint", peer.endpoint->to_string());
    append_line(out, "persistent_keepalive_interval", std::to_string(peer.keepalive.value_or(0)));
    // Must precede the allowed_ip lines: it empties the peer's list, which they then fill. Placed
    // after them, it would drop what they had just added.
    append_line(out, "replace_allowed_ips", "true");
    for (const auto& p : peer.allowed_ips) append_line(out, "allowed_ip", p.to_string());
}

std::string add_peer_request(const PeerSpec& peer) {
    std::string out;
    out.reserve(256 + peer.allowed_ips.size() * 56);
    out = "set=1\n";
    append_peer(out, peer);
    out += '\n';
    return out;
}

std::string remove_peer_request(const common_key& public_key) {
    std::string out = "set=1\n";
    append_key_line(out, "public_key", public_key);
    append_line(out, "remove", "true");
    out += '\n';
    return out;
}

wgctrl::platform_specific::common::SecretString peer_changes_request(std::span<const common_key> removals,
                                                                     std::span<const PeerSpec> peers) {
    // Upper bounds of each line group, so the text never moves (and never leaves a key behind).
    constexpr std::size_t removal_bytes = 88, peer_bytes = 320, allowed_ip_bytes = 64;
    // The 8 covers "set=1", its newline and the closing newline. A removal takes exactly 76 + 12 =
    // 88 bytes. One removal and one peer with two allowed IPs reserve 8 + 88 + 320 + 128 = 544.
    std::size_t size = 8 + removals.size() * removal_bytes;
    for (const auto& peer : peers) size += peer_bytes + peer.allowed_ips.size() * allowed_ip_bytes;
    std::string out;
    out.reserve(size);
    out = "set=1\n";
    // Removals go first, so a key found in both lists is removed and then created anew with the
    // given settings, rather than ending up removed.
    for (const auto& key : removals) {
        append_key_line(out, "public_key", key);
        append_line(out, "remove", "true");
    }
    for (const auto& peer : peers) append_peer(out, peer);
    out += '\n';
    return wgctrl::platform_specific::common::SecretString(std::move(out));
}

std::expected<int, ParseError> parse_errno_reply(std::string_view reply) {
    if (!reply_complete(reply)) return std::unexpected(ParseError::Truncated);
    constexpr std::string_view prefix = "errno=";
    if (reply.substr(0, prefix.size()) != prefix) return std::unexpected(ParseError::Malformed);
    // Cuts off the prefix and the two closing newlines: "errno=-22\n\n" has 11 characters, and 11
    // - 6 - 2 = 3 leaves "-22". Further lines before the end would stay in the value and make
    // parse_int() refuse it.
    auto value = parse_int(reply.substr(prefix.size(), reply.size() - prefix.size() - 2));
    if (!value) return std::unexpected(ParseError::Malformed);
    return *value;
}

std::expected<DeviceStatus, ParseError> parse_get_reply(std::string_view reply) {
    if (!reply_complete(reply)) return std::unexpected(ParseError::Truncated);
    DeviceStatus status;
    // Null while the lines describe the device, then the peer opened last. It is taken anew at
    // every public_key, so growth of the list does not leave it pointing at an old element.
    PeerStatus* peer = nullptr;
    bool have_errno = false;
    std::size_t pos = 0;
    // The final "\n" closes the reply; every line before it is key=value.
    const std::size_t body_end = reply.size() - 1;
    // For "errno=0\n\n" body_end is 8: the only line ends at 7, pos becomes 8 and the loop stops
    // before the closing newline. An empty line earlier on has no '=' and is refused.
    while (pos < body_end) {
        const std::size_t nl = reply.find('\n', pos);
        const std::string_view line = reply.substr(pos, nl - pos);
        pos = nl + 1;
        if (have_errno) return std::unexpected(ParseError::Malformed);  // errno must be last
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::unexpected(ParseError::Malformed);
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "errno") {
            auto v = parse_int(value);
            if (!v) return std::unexpected(ParseError::Malformed);
            status.errno_value = *v;
            have_errno = true;
        } else if (key == "public_key") {
            auto k = parse_hex_key(value);
            if (!k) return std::unexpected(ParseError::Malformed);
            peer = &status.peers.emplace_back();
            peer->public_key = *k;
        } else if (peer == nullptr) {
            // Unknown keys are skipped here and in the peer section below, so a reply with
            // additional fields still parses.
            if (key == "private_key") {
                auto k = parse_hex_key(value);
                if (!k) return std::unexpected(ParseError::Malformed);
                status.private_key = *k;
            } else if (key == "listen_port") {
                auto v = parse_uint<std::uint16_t>(value);
                if (!v) return std::unexpected(ParseError::Malformed);
                status.listen_port = *v;
            }
        } else if (key == "rx_bytes" || key == "tx_bytes") {
            auto v = parse_uint<std::uint64_t>(value);
            if (!v) return std::unexpected(ParseError::Malformed);
            (key == "rx_bytes" ? peer->rx_bytes : peer->tx_bytes) = *v;
        } else if (key == "last_handshake_time_sec") {
            auto v = parse_uint<std::uint64_t>(value);
            if (!v) return std::unexpected(ParseError::Malformed);
            peer->last_handshake_sec = *v;
        } else if (key == "endpoint") {
            // Copied, because value only points into the reply; the text is not checked.
            peer->endpoint = std::string(value);
        } else if (key == "allowed_ip") {
            peer->allowed_ips.emplace_back(value);
        }
    }
    // A nonzero errno is not a parse error: the status is returned with it, and the caller has to
    // look at errno_value.
    if (!have_errno) return std::unexpected(ParseError::MissingErrno);
    return status;
}

}  // namespace wgctrl::linux_::uapi
