#pragma once
// The daemon's configuration record, shared by the loader and the API server.
#include <cstdint>
#include <optional>
#include <string>

namespace config {

struct Api {
    std::optional<std::string> listen;
    std::optional<std::uint16_t> port;
    std::string apikey;
};

struct WireguardConfig {
    std::optional<std::string> userspace;
    std::optional<bool> use_kernel;
};

struct CnC {
    std::string cnc_url;
    std::optional<std::uint64_t> max_attempts;
};

struct Config {
    Api api;
    WireguardConfig wireguard;
    std::optional<CnC> cnc;
};

}  // namespace config
