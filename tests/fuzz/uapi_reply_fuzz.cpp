// Replies of the userspace WireGuard implementation: "get=1" status dumps and "errno=" answers.
// The implementation is another process; a confused or hostile one must not crash the daemon.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "linux/uapi_codec.hpp"

namespace uapi = wgctrl::linux_::uapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    if (auto status = uapi::parse_get_reply(reply)) {
        if (!uapi::reply_complete(reply)) std::abort();
        for (const auto& peer : status->peers) {
            auto again = uapi::parse_hex_key(uapi::hex_key(peer.public_key));
            if (!again || *again != peer.public_key) std::abort();
        }
    }
    if (auto err = uapi::parse_errno_reply(reply)) {
        if (!reply.starts_with("errno=") || !uapi::reply_complete(reply)) std::abort();
    }
    return 0;
}
