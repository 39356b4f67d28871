#pragma once
// The daemon's TOML configuration: format, defaults and loading.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr std::string_view kDefaultPath = "./halvane-vpnd.toml";

// Parses configuration text, leaving absent optional values absent; the error is the
// parser's description of the problem.
std::expected<Config, std::string> parse(std::string_view text);

// Fills an absent `wireguard.userspace` and `wireguard.use_kernel`.
void fill_defaults(Config& cfg, const std::string& default_userspace);

// Directory of the running executable + separator + "./boringtun".
std::expected<std::string, std::string> default_userspace_path();

// The built-in configuration used when no file is read.
Config builtin_defaults(const std::string& default_userspace);

// Loads the file; a failure is the complete fatal message ("Config file not found!",
// "Invalid config file: ..."). An unreadable optional file gives the built-in defaults.
std::expected<Config, std::string> load(const std::string& path, bool required);

}  // namespace config
