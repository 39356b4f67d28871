#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace wgctrl::windows_ {

// The operating system's message for an error code (FormatMessageW on Windows).
using OsMessage = std::function<std::string(std::uint32_t code)>;

// "<system message> (os error N)": the form every system-call failure is reported in.
inline std::string os_error_text(const OsMessage& message, std::uint32_t code) {
    std::string text = message ? message(code) : std::string();
    if (text.empty()) text = "Unknown error";
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace wgctrl::windows_
