#pragma once

// halvane-cfgtool: hashes an API token, writes the daemon's configuration file
// and optionally reinstalls the daemon's service.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace cfgtool {

inline constexpr std::string_view kProgramName = "halvane-vpnd";
inline constexpr std::string_view kVersion = "0.8.17";
inline constexpr std::string_view kDefaultToken = HALVANE_DEFAULT_TOKEN;

// Fills `out` from the system's preferred random source (the Argon2 salt).
std::expected<void, std::error_code> system_random(std::span<unsigned char> out);

// Argon2id, v=19, m=4096 KiB, t=3, p=1, 32-byte output, fresh 16-byte salt,
// rendered as a PHC string (96 characters).
std::expected<std::string, std::error_code> hash_token(std::string_view token);

// TOML basic string, quotes included.
std::string toml_basic_string(std::string_view text);

// The [api] table: listen, port (only when given), apikey, in that order.
std::string render_config(std::optional<std::uint16_t> port, std::string_view apikey);

enum class WriteStage { Create, Write };
struct WriteError {
    WriteStage stage;
    std::error_code code;
};

// Writes a sibling temporary file, flushes it to disk and renames it over `path`,
// so readers see either the old file or the complete new one. Mode 0600.
std::expected<void, WriteError> write_config_atomically(const std::filesystem::path& path,
                                                        std::string_view text);

// The command line as the system gave it, program name first. On Windows it comes from the wide
// command line as WTF-8, not from the ANSI argv, so any file name survives.
std::vector<std::string> arguments(int argc, char** argv);

// A file-system path from command-line text (WTF-8 on Windows, bytes elsewhere).
std::filesystem::path path_from_text(const std::string& text);

// File name of the daemon executable on this platform.
std::string_view daemon_file_name();

// The running executable's own path.
std::expected<std::filesystem::path, std::error_code> own_executable_path();

// The daemon beside the running executable.
std::expected<std::filesystem::path, std::error_code> default_daemon_path();

// Runs `program` with `args` (no shell), output discarded, and waits for it.
// Returns the raw exit status; an error only when it cannot be started or waited for.
std::expected<int, std::error_code> run_and_wait(const std::filesystem::path& program,
                                                 std::span<const std::string> args);

struct ToolEnv {
    std::function<std::expected<std::filesystem::path, std::error_code>()> daemon_path =
        default_daemon_path;
    std::ostream* out = nullptr;  // null: std::cout
    std::ostream* err = nullptr;  // null: std::cerr
};

// The whole tool; returns the process exit status.
int run_tool(int argc, const char* const* argv, const ToolEnv& env = {});

}  // namespace cfgtool
