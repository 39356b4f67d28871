#include "api/v1/types_shapes.hpp"

#include <optional>
#include <string>
#include <utility>

namespace api::v1::types::detail {
namespace {

std::optional<std::string> opt_text(Slot& s) {
    if (!s.given) return std::nullopt;
    return std::move(s.text);
}

template <class N>
std::optional<N> opt_number(const Slot& s) {
    if (!s.given) return std::nullopt;
    return static_cast<N>(s.number);  // range already checked against the field's max
}

}  // namespace

InterfaceConfig build(std::type_identity<InterfaceConfig>, std::span<Slot> s) {
    return InterfaceConfig{std::move(s[0].text), opt_text(s[1]), std::nullopt, opt_number<std::uint16_t>(s[2])};
}

PeerConfig build(std::type_identity<PeerConfig>, std::span<Slot> s) {
    PeerConfig peer;
    peer.pubkey = std::move(s[0].text);
    peer.psk = opt_text(s[1]);
    peer.endpoint = opt_text(s[2]);
    peer.allowed_ips = std::move(s[3].list);
    peer.keepalive = opt_number<std::uint16_t>(s[4]);
    if (s[5].given) peer.autoalloc = s[5].flag;
    peer.autoalloc_v4 = opt_number<std::uint32_t>(s[6]);
    peer.autoalloc_v6 = opt_number<std::uint64_t>(s[7]);
    return peer;
}

InterfaceStatusResp build(std::type_identity<InterfaceStatusResp>, std::span<Slot> s) {
    return {std::move(s[0].text)};
}
IpConfigurationMessage build(std::type_identity<IpConfigurationMessage>, std::span<Slot> s) {
    return {std::move(s[0].list)};
}
RouteConfigurationMessage build(std::type_identity<RouteConfigurationMessage>, std::span<Slot> s) {
    return {std::move(s[0].text)};
}
DnsConfigureReq build(std::type_identity<DnsConfigureReq>, std::span<Slot> s) {
    return {std::move(s[0].list)};
}
RouteBypass build(std::type_identity<RouteBypass>, std::span<Slot> s) {
    return {std::move(s[0].text)};
}
DaemonControlMessage build(std::type_identity<DaemonControlMessage>, std::span<Slot> s) {
    return {static_cast<std::uint32_t>(s[0].number)};
}

std::optional<DecodeError> refuse_raw(std::string_view body) {
    // nlohmann skips a leading byte-order mark; a body is one JSON value with
    // nothing but whitespace around it, so refuse it here.
    if (body.starts_with("\xEF\xBB\xBF")) return DecodeError{400, "byte-order mark before JSON"};
    // nlohmann's lexer takes a raw NUL for the end of input, which would let
    // anything after it through. Valid JSON never holds one unescaped.
    if (body.find('\0') != std::string_view::npos) return DecodeError{400, "raw NUL byte in body"};
    return std::nullopt;
}

}  // namespace api::v1::types::detail
