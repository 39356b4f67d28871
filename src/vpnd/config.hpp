#pragma once
// The daemon's TOML configuration: format, defaults and loading.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace config {

inline constexpr std::string_view kDefaultPath = "./halvane-vpnd.toml";

// Parses configuration text, leaving absent optional values absent; the error is the
// parser's description of the problem.
std::expected<Config, std::string> parse(std::string_view text);

// Fills an absent `wireguard.userspace` and `wireguard.use_kernel`.
void fill_defaults(Config& cfg, const std::string& default_userspace);

// The implementation used when neither --wireguard nor `wireguard.userspace` names one, and
// why, for the start-up log.
struct DefaultUserspace {
    std::string path;
    std::string origin;
};

// On Linux the program folder's ./boringtun (a Windows layout) rarely exists, so `wireguard-go`
// on PATH comes first, then /usr/bin/wireguard-go; `beside_executable` only when neither runs.
DefaultUserspace choose_linux_userspace(std::string_view path_var,
                                        const std::function<bool(const std::string&)>& runnable,
                                        std::string beside_executable);

inline constexpr std::string_view kSystemWireguardGo = "/usr/bin/wireguard-go";

// This platform's default: on Windows the directory of the running executable + separator +
// "./boringtun"; on Linux as choose_linux_userspace picks with this process's PATH.
std::expected<DefaultUserspace, std::string> default_userspace();
std::expected<std::string, std::string> default_userspace_path();

// The built-in configuration used when no file is read.
Config builtin_defaults(const std::string& default_userspace);

// Loads the file; a failure is the complete fatal message ("Config file not found!",
// "Invalid config file: ..."). An unreadable optional file gives the built-in defaults.
std::expected<Config, std::string> load(const std::string& path, bool required);

}  // namespace config
