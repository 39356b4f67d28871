// Request bodies into every message decoder. The first byte picks the type ('8' the peer list,
// anything else its value modulo 8), the rest is the body.
// Beyond "no crash": a decoded body must be JSON that nlohmann accepts, JSON it refuses must be
// answered 400, and a decoded value written out and read back must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "api/v1/types.hpp"

namespace {

using namespace api::v1::types;

template <class T>
void check(std::string_view body) {
    auto decoded = decode<T>(body);
    const bool well_formed = nlohmann::json::accept(body);
    if (decoded && !well_formed) std::abort();
    if (!decoded && !well_formed && decoded.error().status != 400) std::abort();
    if (!decoded && decoded.error().status != 400 && decoded.error().status != 422) std::abort();
    if constexpr (requires(const T& t) { to_json(t); }) {
        if (decoded) {
            auto again = decode<T>(to_json(*decoded).dump());
            if (!again || !(*again == *decoded)) std::abort();
        }
    }
    // The straight-to-text writer of long answers writes exactly what the document would.
    if constexpr (std::is_same_v<T, PeerConfig>) {
        if (decoded) {
            std::string text;
            append_json(text, *decoded);
            if (text != to_json(*decoded).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
                std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == '8') {
        check<PeerList>(body);
        return 0;
    }
    switch (data[0] % 8) {
        case 0: check<InterfaceConfig>(body); break;
        case 1: check<PeerConfig>(body); break;
        case 2: check<InterfaceStatusResp>(body); break;
        case 3: check<IpConfigurationMessage>(body); break;
        case 4: check<RouteConfigurationMessage>(body); break;
        case 5: check<DnsConfigureReq>(body); break;
        case 6: check<RouteBypass>(body); break;
        case 7: check<DaemonControlMessage>(body); break;
    }
    return 0;
}
