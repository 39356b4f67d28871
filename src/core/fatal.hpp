#pragma once
#include <string_view>

namespace core {

// Writes the message and a line end to standard error and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

inline constexpr int kFatalExitStatus = 101;

}  // namespace core
