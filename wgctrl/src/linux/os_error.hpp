#pragma once
#include <string>
#include <system_error>

namespace wgctrl::linux_ {

// "<system message> (os error N)": the form every system-call failure is reported in.
inline std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace wgctrl::linux_
