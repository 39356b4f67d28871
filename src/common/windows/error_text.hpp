#pragma once
// A system error code as the daemon reports it: "<system message> (os error <code>)".
#include <string>

namespace win32 {

std::string error_text(unsigned long code);

}  // namespace win32
