/*
 * Holds tunnel interface logic that does not depend on a platform: checking a peer's texts,
 * reducing peer status to counters and writing a counter record as JSON. The checks use the
 * parsers of text.hpp only to judge, so the peer keeps the form the caller gave it. Traffic
 * statistics come from the backend's own get_peer_status, so a backend need implement just that
 * one read.
 */
#include "wgctrl/interface.hpp"

#include <string>

#include "wgctrl/text.hpp"

namespace wgctrl::platform_specific::common {

namespace {

// Keys are base64 and never need escaping, but the record may carry any text.
void append_json_string(std::string& out, const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

}  // namespace

std::string to_json(const PeerTrafficStat& stat) {
    std::string out = "{\"pubkey\":";
    append_json_string(out, stat.pubkey);
    out += ",\"rx_bytes\":";
    out += std::to_string(stat.rx_bytes);
    out += ",\"tx_bytes\":";
    out += std::to_string(stat.tx_bytes);
    out += '}';
    return out;
}

WgResult<std::vector<PeerTrafficStat>> WgInterface::get_traffic_stats() {
    auto status = get_peer_status();
    if (!status) return fail(std::move(status.error()));
    std::vector<PeerTrafficStat> out;
    out.reserve(status->size());
    // Keys are moved out because status is a local about to go; endpoint and handshake are
    // dropped.
    for (auto& peer : *status) out.push_back({std::move(peer.pubkey), peer.rx_bytes, peer.tx_bytes});
    return out;
}

WgResult<void> check_peer(const WgPeerConfig& peer) {
    const auto key = parse_key(peer.pubkey);
    // A key that is not base64 is reported first, one of the wrong length only after psk and
    // endpoint: a 31-byte key with a bad psk answers "Invalid psk format".
    if (!key && key.error() == KeyError::NotBase64) return fail(WgError::bad_parameter("Invalid privkey format"));
    if (peer.psk && !parse_key(*peer.psk)) return fail(WgError::bad_parameter("Invalid psk format"));
    if (peer.endpoint && !parse_socket_address(*peer.endpoint))
        return fail(WgError::bad_parameter("Invalid endpoint address"));
    if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
    return {};
}

const char* state_text(bool up) { return up ? "running" : "stopped"; }

}  // namespace wgctrl::platform_specific::common
