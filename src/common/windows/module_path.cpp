#include "common/windows/module_path.hpp"

#include "common/windows/win32_api.hpp"

namespace win32 {

std::expected<std::wstring, unsigned long> own_module_path() {
    std::wstring buf(260, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::unexpected(GetLastError());
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        // A full buffer means the path was cut short; paths end at 32,767 units.
        if (buf.size() >= 32768) return std::unexpected(kErrorInsufficientBuffer);
        buf.resize(buf.size() * 2);
    }
}

}  // namespace win32
