// Decoding of the single-object request bodies.
#include <array>
#include <type_traits>

#include "api/v1/types.hpp"
#include "api/v1/types_shapes.hpp"

namespace api::v1::types {

// Works in three stages: checks on the raw bytes, a SAX pass that fills one slot per entry of
// Shape<T>::fields, then build, which moves the slots into a T. The first stage to fail decides
// the error.
template <class T>
std::expected<T, DecodeError> decode(std::string_view body) {
    if (auto refused = detail::refuse_raw(body)) return std::unexpected(std::move(*refused));
    try {
        constexpr auto& fields = detail::Shape<T>::fields;
        std::array<detail::Slot, fields.size()> slots{};
        detail::BodyReader reader(fields, slots);
        // With strict set, the parser demands the end of input after the value, so a body such as
        // {} {} fails instead of being read up to the first closing brace.
        bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                                nlohmann::json::input_format_t::json, /*strict=*/true,
                                                /*ignore_comments=*/false);
        // This must come before build, which takes required slots by position without looking at
        // given, so a missing member would go unnoticed there.
        if (auto err = reader.verdict(parsed)) return std::unexpected(std::move(*err));
        return detail::build(std::type_identity<T>{}, slots);
    } catch (const std::exception& ex) {
        // Nothing in the reader throws by design; allocation failure can.
        return std::unexpected(DecodeError{400, std::string("body could not be read: ") + ex.what()});
    } catch (...) {
        return std::unexpected(DecodeError{400, "body could not be read"});
    }
}

// The template's body is in this source file, so each type decoded through it needs a line here,
// besides its Shape and build overload.
template std::expected<InterfaceConfig, DecodeError> decode<InterfaceConfig>(std::string_view);
template std::expected<PeerConfig, DecodeError> decode<PeerConfig>(std::string_view);
template std::expected<InterfaceStatusResp, DecodeError> decode<InterfaceStatusResp>(std::string_view);
template std::expected<IpConfigurationMessage, DecodeError> decode<IpConfigurationMessage>(std::string_view);
template std::expected<RouteConfigurationMessage, DecodeError> decode<RouteConfigurationMessage>(
    std::string_view);
template std::expected<DnsConfigureReq, DecodeError> decode<DnsConfigureReq>(std::string_view);
template std::expected<RouteBypass, DecodeError> decode<RouteBypass>(std::string_view);
template std::expected<DaemonControlMessage, DecodeError> decode<DaemonControlMessage>(std::string_view);

}  // namespace api::v1::types
