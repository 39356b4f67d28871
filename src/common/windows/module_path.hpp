#pragma once
// The running executable's full path, as the loader reports it.
#include <expected>
#include <string>

namespace win32 {

// The error is the system error code (ERROR_INSUFFICIENT_BUFFER, 122, past 32,767 units).
std::expected<std::wstring, unsigned long> own_module_path();

}  // namespace win32
