// Configuration text into the TOML loader: any text either loads or is refused with a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpnd/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = config::parse(text);
    if (!cfg && cfg.error().empty()) std::abort();  // the operator must learn what is wrong
    if (cfg) {
        config::fill_defaults(*cfg, "/usr/bin/wireguard-go");
        if (!cfg->wireguard.userspace || !cfg->wireguard.use_kernel) std::abort();
    }
    return 0;
}
