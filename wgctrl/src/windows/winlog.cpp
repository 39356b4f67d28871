/*
 * Turns log callbacks from native code into UTF-8 lines and hands them straight to the sinks of
 * spdlog's default logger. A callback converts its text, maps the foreign level number to an
 * spdlog level and passes both to write_log, which does the filtering. The only state kept here is
 * the atomic converter pointer, which callbacks read on whatever thread they run.
 */
#include "winlog.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cstring>

#include "utf16.hpp"
#include "wireguard_api.hpp"

namespace wgctrl::windows_ {

namespace {

std::atomic<AnsiToUtf16> ansi_converter{nullptr};

std::string ansi_to_text(std::string_view ansi) {
    if (ansi.empty()) return {};
    // Loaded once into a local, so the null check and the call use the same pointer even if
    // another thread swaps the converter in between.
    if (const auto convert = ansi_converter.load(std::memory_order_acquire)) {
        // A failed conversion falls through to the lossy decode below, so the message is still
        // logged.
        if (auto wide = convert(ansi)) return utf16_to_utf8(*wide);
    }
    return utf8_lossy(ansi);
}

}  // namespace

void write_log(spdlog::level::level_enum level, std::string_view target, std::string_view message) noexcept {
    try {
        const auto logger = spdlog::default_logger();
        if (!logger || !logger->should_log(level)) return;
        // The record carries the target as its logger name; the sinks' pattern
        // decides whether it is printed.
        const spdlog::details::log_msg record(spdlog::source_loc{}, target, level, message);
        // Going to the sinks directly bypasses the logger's own log call, which would put the
        // logger's name on the record, so the sink level check and the flush_level rule are
        // repeated here.
        for (const auto& sink : logger->sinks()) {
            if (!sink->should_log(level)) continue;
            sink->log(record);
            if (level >= logger->flush_level()) sink->flush();
        }
    } catch (...) {
        // A log line is not worth unwinding into a foreign library's thread.
    }
}

bool log_enabled(spdlog::level::level_enum level) noexcept {
    const auto logger = spdlog::default_logger();
    return logger && logger->should_log(level);
}

std::optional<spdlog::level::level_enum> daemon_level(std::uintptr_t number) {
    switch (number) {
    case 1: return spdlog::level::err;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::debug;
    case 5: return spdlog::level::trace;
    default: return std::nullopt;
    }
}

void set_ansi_converter(AnsiToUtf16 converter) { ansi_converter.store(converter, std::memory_order_release); }

void HALVANE_WINAPI wireguard_log_callback(std::int32_t level, std::uint64_t, const char16_t* message) {
    if (!message) return;
    try {
        const std::string text = utf16_to_utf8(std::u16string_view(message));
        switch (level) {
        case kWgNtLogInfo: write_log(spdlog::level::info, log_target::kWireGuardNt, "wireguard: " + text); break;
        case kWgNtLogWarn: write_log(spdlog::level::warn, log_target::kWireGuardNt, "wireguard: " + text); break;
        case kWgNtLogErr: write_log(spdlog::level::err, log_target::kWireGuardNt, "wireguard: " + text); break;
        default:
            // A level of 7 is logged as an error ending in "(with invalid log level 7)".
            write_log(spdlog::level::err, log_target::kWireGuardNt,
                      "wireguard: " + text + " (with invalid log level " + std::to_string(level) + ")");
        }
    } catch (...) {
    }
}

void HALVANE_WINAPI windns_log_callback(std::uintptr_t level, const char* message, void* context) {
    try {
        if (!message) {
            write_log(spdlog::level::err, log_target::kWinlog, "Log message from FFI boundary is NULL");
            return;
        }
        // A non-null context must point to a NUL-terminated string that is still alive at each
        // call.
        const std::string target =
            context ? utf8_lossy(static_cast<const char*>(context)) : std::string("UNKNOWN");
        std::string text = ansi_to_text(std::string_view(message, std::strlen(message)));
        const auto mapped = daemon_level(level);
        // The daemon has no level beyond 1..5; such a report is kept, and says so.
        if (!mapped) text += " (with invalid log level " + std::to_string(level) + ")";
        // Level 2 goes out as warn; level 9 has no mapping and goes out as err.
        write_log(mapped.value_or(spdlog::level::err), target, text);
    } catch (...) {
    }
}

}  // namespace wgctrl::windows_
