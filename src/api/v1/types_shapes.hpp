#pragma once
// Each request type's members, in the order of the array form and of the output, and how a
// type is built from the slots the reader filled. Internal to the message types.
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "api/v1/types_body_reader.hpp"

namespace api::v1::types::detail {

template <class T>
struct Shape;

template <>
struct Shape<InterfaceConfig> {
    // "public_key" is not read from requests.
    static constexpr std::array<Field, 3> fields{{
        {"name", Kind::String, true},
        {"private_key", Kind::String, false},
        {"listen_port", Kind::Unsigned, false, kU16},
    }};
};

template <>
struct Shape<PeerConfig> {
    static constexpr std::array<Field, 8> fields{{
        {"pubkey", Kind::String, true},
        {"psk", Kind::String, false},
        {"endpoint", Kind::String, false},
        {"allowed_ips", Kind::StringList, true},
        {"keepalive", Kind::Unsigned, false, kU16},
        {"autoalloc", Kind::Bool, false},
        {"autoalloc_v4", Kind::Unsigned, false, kU32},
        {"autoalloc_v6", Kind::Unsigned, false, kU64},
    }};
};

template <>
struct Shape<InterfaceStatusResp> {
    static constexpr std::array<Field, 1> fields{{{"status", Kind::String, true}}};
};
template <>
struct Shape<IpConfigurationMessage> {
    static constexpr std::array<Field, 1> fields{{{"ipaddr", Kind::StringList, true}}};
};
template <>
struct Shape<RouteConfigurationMessage> {
    static constexpr std::array<Field, 1> fields{{{"cidr", Kind::String, true}}};
};
template <>
struct Shape<DnsConfigureReq> {
    static constexpr std::array<Field, 1> fields{{{"dns", Kind::StringList, true}}};
};
template <>
struct Shape<RouteBypass> {
    static constexpr std::array<Field, 1> fields{{{"addr", Kind::String, true}}};
};
template <>
struct Shape<DaemonControlMessage> {
    static constexpr std::array<Field, 1> fields{{{"magic", Kind::Unsigned, true, kU32}}};
};

// Slots are complete and checked when these run.
InterfaceConfig build(std::type_identity<InterfaceConfig>, std::span<Slot> s);
PeerConfig build(std::type_identity<PeerConfig>, std::span<Slot> s);
InterfaceStatusResp build(std::type_identity<InterfaceStatusResp>, std::span<Slot> s);
IpConfigurationMessage build(std::type_identity<IpConfigurationMessage>, std::span<Slot> s);
RouteConfigurationMessage build(std::type_identity<RouteConfigurationMessage>, std::span<Slot> s);
DnsConfigureReq build(std::type_identity<DnsConfigureReq>, std::span<Slot> s);
RouteBypass build(std::type_identity<RouteBypass>, std::span<Slot> s);
DaemonControlMessage build(std::type_identity<DaemonControlMessage>, std::span<Slot> s);

// Refusals made before the JSON reader runs; nullopt when the body may be read.
std::optional<DecodeError> refuse_raw(std::string_view body);

}  // namespace api::v1::types::detail
