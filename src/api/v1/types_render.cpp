// Response forms of the message types.
#include <type_traits>

#include "api/v1/types.hpp"

namespace api::v1::types {

// Members appear in the order they are assigned. public_key is written even when unset, as null,
// while an unset private_key or listen_port is left out altogether.
nlohmann::ordered_json to_json(const InterfaceConfig& cfg) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = cfg.name;
    if (cfg.private_key) out["private_key"] = *cfg.private_key;
    out["public_key"] = cfg.public_key ? nlohmann::ordered_json(*cfg.public_key) : nlohmann::ordered_json(nullptr);
    if (cfg.listen_port) out["listen_port"] = *cfg.listen_port;
    return out;
}

// append_json writes the same object directly as text, so a member added, renamed or moved here
// must be changed there too.
nlohmann::ordered_json to_json(const PeerConfig& peer) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pubkey"] = peer.pubkey;
    if (peer.psk) out["psk"] = *peer.psk;
    if (peer.endpoint) out["endpoint"] = *peer.endpoint;
    out["allowed_ips"] = peer.allowed_ips;  // [] when empty, never null
    if (peer.keepalive) out["keepalive"] = *peer.keepalive;
    if (peer.autoalloc) out["autoalloc"] = *peer.autoalloc;
    if (peer.autoalloc_v4) out["autoalloc_v4"] = *peer.autoalloc_v4;
    if (peer.autoalloc_v6) out["autoalloc_v6"] = *peer.autoalloc_v6;
    return out;
}

namespace {

// A JSON string as the envelope's dump writes it. Keys and addresses need no escaping, so that
// common case is a plain copy; anything else goes through the JSON library.
void append_json_string(std::string& out, const std::string& text) {
    // Bytes from 0x80 up take the library path because they need checking as UTF-8. Nothing has
    // been appended by then, so the whole string can still be handed over.
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            out += nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

// Begins with a comma, so the object must already hold a member. The name is copied unescaped and
// must need no escaping. A keepalive of 25 becomes ,"keepalive":25.
template <class N>
void append_member(std::string& out, std::string_view name, N value) {
    out += ",\"";
    out += name;
    out += "\":";
    // std::to_string would turn a bool into 1 or 0, which is a number in JSON.
    if constexpr (std::is_same_v<N, bool>)
        out += value ? "true" : "false";
    else
        out += std::to_string(value);
}

}  // namespace

// Adds to whatever out already holds, without building a JSON tree. pubkey is written
// unconditionally and first, so each later member can start with its comma.
void append_json(std::string& out, const PeerConfig& peer) {
    out += "{\"pubkey\":";
    append_json_string(out, peer.pubkey);
    if (peer.psk) {
        out += ",\"psk\":";
        append_json_string(out, *peer.psk);
    }
    if (peer.endpoint) {
        out += ",\"endpoint\":";
        append_json_string(out, *peer.endpoint);
    }
    out += ",\"allowed_ips\":[";
    for (std::size_t i = 0; i < peer.allowed_ips.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, peer.allowed_ips[i]);
    }
    out += ']';
    if (peer.keepalive) append_member(out, "keepalive", *peer.keepalive);
    if (peer.autoalloc) append_member(out, "autoalloc", *peer.autoalloc);
    if (peer.autoalloc_v4) append_member(out, "autoalloc_v4", *peer.autoalloc_v4);
    if (peer.autoalloc_v6) append_member(out, "autoalloc_v6", *peer.autoalloc_v6);
    out += '}';
}

// The library's implicit conversion looks for this two-argument form; the one that returns a value
// is not found by it.
void to_json(nlohmann::ordered_json& out, const InterfaceConfig& cfg) { out = to_json(cfg); }
void to_json(nlohmann::ordered_json& out, const PeerConfig& peer) { out = to_json(peer); }

nlohmann::ordered_json to_json(const PeerList& list) {
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    for (const auto& p : list.peers) peers.push_back(to_json(p));
    // The inner braces hold a string and a value, which the library reads as a key and its member,
    // so the result is an object and not an array.
    return nlohmann::ordered_json{{"peers", std::move(peers)}};
}

}  // namespace api::v1::types

namespace api::v1::interface {

nlohmann::ordered_json to_json(const InterfaceStatusResp& resp) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = resp.status;
    return out;
}

void to_json(nlohmann::ordered_json& out, const InterfaceStatusResp& resp) { out = to_json(resp); }

}  // namespace api::v1::interface
