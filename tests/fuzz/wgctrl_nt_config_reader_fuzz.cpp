// The configuration wireguard.dll hands back, as any bytes: the walk stays inside
// them and what it reports fits in them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "windows/config_reader.hpp"

namespace nt = wgctrl::windows_;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto peers = nt::parse_config_buffer({data, size});
    if (peers && nt::layout::kInterfaceSize + peers->size() * nt::layout::kPeerSize > size) std::abort();
    if (peers)
        for (const auto& p : *peers)
            if (p.endpoint) (void)p.endpoint->to_string();
    return 0;
}
