#pragma once
// The daemon's TOML configuration: format, defaults and loading.
#include <expected>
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

// Directory of the running executable + separator + "./boringtun".
std::expected<std::string, std::string> default_userspace_path();

// The built-in configuration used when no file is read.
Config builtin_defaults(const std::string& default_userspace);

// Loads the file; a failure is the complete fatal message ("Config file not found!",
// "Invalid config file: ..."). An unreadable optional file gives the built-in defaults.
std::expected<Config, std::string> load(const std::string& path, bool required);

}  // namespace config
