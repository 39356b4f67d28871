// Random bytes, system error texts and the ANSI code page, from Windows itself.
#include <climits>
#include <vector>

#include "glue.hpp"
#include "win32_decl.hpp"
#include "windows/utf16.hpp"

namespace wgctrl::windows_::glue {

// A null algorithm handle is allowed only together with the system-preferred flag. The result is
// an NTSTATUS, so 0 means success.
bool random_bytes(std::span<std::uint8_t, 16> out) {
    return BCryptGenRandom(nullptr, out.data(), static_cast<std::uint32_t>(out.size()),
                           win32::kBcryptUseSystemPreferredRng) == 0;
}

SysError HALVANE_WINAPI last_error() { return GetLastError(); }

std::string os_message(std::uint32_t code) {
    wchar_t buffer[512];
    // Inserts are ignored because no arguments are passed; a %1 in the text stays as it is. On
    // failure, including a text too long for the buffer, n is 0 and the result is empty.
    std::uint32_t n = FormatMessageW(win32::kFormatMessageFromSystem | win32::kFormatMessageIgnoreInserts, nullptr,
                                     code, 0, buffer, static_cast<std::uint32_t>(std::size(buffer)), nullptr);
    // System messages end in a line break.
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
    // wchar_t is 16 bits wide on Windows, so the buffer can be viewed as UTF-16 units.
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
}

std::optional<std::u16string> ansi_to_utf16(std::string_view ansi) {
    // The API takes lengths as int; a longer input would be cut by the cast below.
    if (ansi.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(ansi.size());
    // With no output buffer the call only returns the size needed. The explicit length means the
    // view needs no NUL and none is counted. Empty input also yields 0, and so nullopt.
    const int needed = MultiByteToWideChar(win32::kCpAcp, 0, ansi.data(), length, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::vector<wchar_t> wide(static_cast<std::size_t>(needed));
    const int written = MultiByteToWideChar(win32::kCpAcp, 0, ansi.data(), length, wide.data(), needed);
    if (written <= 0) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(wide.data()), static_cast<std::size_t>(written));
}

}  // namespace wgctrl::windows_::glue
