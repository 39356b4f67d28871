#pragma once
// The program's name and version, as the command line and the heartbeat report them.
#include <string_view>

namespace core {

inline constexpr std::string_view kProgramName = "halvane-vpnd";
inline constexpr std::string_view kVersion = "0.8.17";

}  // namespace core
