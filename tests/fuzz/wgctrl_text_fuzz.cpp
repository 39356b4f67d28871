// Key, address, prefix and endpoint texts, as clients send them in bodies and paths. Whatever
// parses must print as text that parses back to the same value (the printed form is what goes
// to the tunnel and into routes), and keys must round-trip through their base64 form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wgctrl/text.hpp"

namespace wg = wgctrl::platform_specific::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto key = wg::parse_key(text)) {
        const std::string printed = wg::encode_key(*key);
        auto again = wg::parse_key(printed);
        if (!again || *again != *key || printed.size() != 44) std::abort();
        (void)wg::public_key_of(*key);
    }
    if (auto ip = wg::parse_ip(text)) {
        auto again = wg::parse_ip(ip->to_string());
        if (!again || *again != *ip) std::abort();
    }
    if (auto prefix = wg::parse_prefix(text)) {
        if (prefix->length > (prefix->address.v6 ? 128 : 32)) std::abort();
        auto again = wg::parse_prefix(prefix->to_string());
        if (!again || *again != *prefix) std::abort();
    }
    if (auto sa = wg::parse_socket_address(text)) {
        auto again = wg::parse_socket_address(sa->to_string());
        if (!again || *again != *sa) std::abort();
    }
    return 0;
}
