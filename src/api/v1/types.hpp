#pragma once

// JSON bodies the control API reads, the payload records it writes, and the
// one strict body reader every POST/PUT endpoint shares.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace api::v1::interface {

struct InterfaceStatusResp {
    std::string status;

    friend bool operator==(const InterfaceStatusResp&, const InterfaceStatusResp&) = default;
};

// {"status": ...}
nlohmann::ordered_json to_json(const InterfaceStatusResp& resp);
void to_json(nlohmann::ordered_json& out, const InterfaceStatusResp& resp);

}  // namespace api::v1::interface

namespace api::v1::types {

using interface::InterfaceStatusResp;

struct InterfaceConfig {
    std::string name;
    std::optional<std::string> private_key;
    // Never read from a request; filled in by the daemon.
    std::optional<std::string> public_key;
    std::optional<std::uint16_t> listen_port;

    friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

struct PeerConfig {
    std::string pubkey;
    std::optional<std::string> psk;
    std::optional<std::string> endpoint;
    std::vector<std::string> allowed_ips;
    std::optional<std::uint16_t> keepalive;
    std::optional<bool> autoalloc;
    std::optional<std::uint32_t> autoalloc_v4;
    std::optional<std::uint64_t> autoalloc_v6;

    friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// An interface's whole peer list, as a sync sets it.
struct PeerList {
    std::vector<PeerConfig> peers;

    friend bool operator==(const PeerList&, const PeerList&) = default;
};

struct IpConfigurationMessage {
    std::vector<std::string> ipaddr;

    friend bool operator==(const IpConfigurationMessage&, const IpConfigurationMessage&) = default;
};

struct RouteConfigurationMessage {
    std::string cidr;

    friend bool operator==(const RouteConfigurationMessage&, const RouteConfigurationMessage&) = default;
};

struct DnsConfigureReq {
    std::vector<std::string> dns;

    friend bool operator==(const DnsConfigureReq&, const DnsConfigureReq&) = default;
};

struct RouteBypass {
    std::string addr;

    friend bool operator==(const RouteBypass&, const RouteBypass&) = default;
};

struct DaemonControlMessage {
    std::uint32_t magic = 0;

    friend bool operator==(const DaemonControlMessage&, const DaemonControlMessage&) = default;
};

// Why a body was refused. `status` is the HTTP status to answer: 400 when the
// body is not well-formed JSON (or exceeds the reader's nesting limit), 422
// when it is well-formed but does not fit the type. `detail` is for the log
// only; it never quotes body content.
struct DecodeError {
    int status = 400;
    std::string detail;
};

// Deepest container nesting the reader accepts; deeper bodies get 400.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Decodes a complete request body into T. Linear in the body size, never
// throws. Instantiated for the request types declared here.
template <class T>
std::expected<T, DecodeError> decode(std::string_view body);
template <>
std::expected<PeerList, DecodeError> decode<PeerList>(std::string_view body);

// Type names for the log line of a refused body.
template <class T>
inline constexpr std::string_view type_name = {};
template <> inline constexpr std::string_view type_name<InterfaceConfig> = "InterfaceConfig";
template <> inline constexpr std::string_view type_name<PeerConfig> = "PeerConfig";
template <> inline constexpr std::string_view type_name<PeerList> = "PeerList";
template <> inline constexpr std::string_view type_name<InterfaceStatusResp> = "InterfaceStatusResp";
template <> inline constexpr std::string_view type_name<IpConfigurationMessage> = "IpConfigurationMessage";
template <> inline constexpr std::string_view type_name<RouteConfigurationMessage> =
    "RouteConfigurationMessage";
template <> inline constexpr std::string_view type_name<DnsConfigureReq> = "DnsConfigureReq";
template <> inline constexpr std::string_view type_name<RouteBypass> = "RouteBypass";
template <> inline constexpr std::string_view type_name<DaemonControlMessage> = "DaemonControlMessage";

// Response forms. Unset optional members are left out, except "public_key",
// which is always written (null when unset); "private_key" is written only
// when set, and the stored interface description never holds one.
nlohmann::ordered_json to_json(const InterfaceConfig& cfg);
nlohmann::ordered_json to_json(const PeerConfig& peer);
nlohmann::ordered_json to_json(const PeerList& list);
// The text of to_json(peer), written straight into `out`: long lists are answered without
// building a document of them first.
void append_json(std::string& out, const PeerConfig& peer);
using interface::to_json;

// Hooks so that containers of these records convert directly:
// nlohmann::ordered_json(std::vector<PeerConfig>{...}).
void to_json(nlohmann::ordered_json& out, const InterfaceConfig& cfg);
void to_json(nlohmann::ordered_json& out, const PeerConfig& peer);

}  // namespace api::v1::types
