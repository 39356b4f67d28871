#pragma once
// The bridge from the native libraries' log callbacks into the daemon's log,
// and the one place this backend writes log lines through.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "win_types.hpp"

namespace wgctrl::windows_ {

// Log targets: the library's module names, and the driver's own source.
namespace log_target {
inline constexpr std::string_view kCommon = "wgctrl::platform_specific::common";
inline constexpr std::string_view kInterface = "wgctrl::platform_specific::windows::interface";
inline constexpr std::string_view kDns = "wgctrl::platform_specific::windows::dns";
inline constexpr std::string_view kWinlog = "wgctrl::platform_specific::windows::winlog";
inline constexpr std::string_view kWireGuardNt = "wireguard_nt";
}  // namespace log_target

// Writes one line through the daemon's default logger with `target` as the
// record's logger name, so the line obeys the logger's level and reaches its
// sinks. Never throws: it runs on threads of foreign libraries.
void write_log(spdlog::level::level_enum level, std::string_view target, std::string_view message) noexcept;

// Whether a line at `level` would be written; spares building texts nobody reads.
bool log_enabled(spdlog::level::level_enum level) noexcept;

// wireguard.dll's logger (WireGuardSetLogger).
void HALVANE_WINAPI wireguard_log_callback(std::int32_t level, std::uint64_t timestamp, const char16_t* message);

// windns.dll's logger: level 1..5 as the daemon numbers them, a message in the
// system's ANSI code page, and the context text given to WinDns_Initialize.
void HALVANE_WINAPI windns_log_callback(std::uintptr_t level, const char* message, void* context);

// The ANSI code page conversion the windns callback uses; nullopt on failure.
// The Windows glue installs MultiByteToWideChar(CP_ACP); without one, messages
// are read as UTF-8.
using AnsiToUtf16 = std::optional<std::u16string> (*)(std::string_view ansi);
void set_ansi_converter(AnsiToUtf16 converter);

// The daemon's level for one of its level numbers 1 (error) .. 5 (trace).
std::optional<spdlog::level::level_enum> daemon_level(std::uintptr_t number);

}  // namespace wgctrl::windows_
