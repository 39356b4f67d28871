/*
 * Looks up the system's message for an error code, trims the trailing line end and appends the
 * number, as in "Access is denied. (os error 5)".
 */
#include "common/windows/error_text.hpp"

#include "common/windows/win32_api.hpp"
#include "common/wtf8.hpp"

namespace win32 {

std::string error_text(unsigned long code) {
    wchar_t buf[512];
    // Ignoring inserts keeps placeholders such as %1 literal, since no arguments are supplied.
    DWORD n = FormatMessageW(kFormatMessageFromSystem | kFormatMessageIgnoreInserts, nullptr, code, 0, buf,
                             sizeof buf / sizeof buf[0], nullptr);
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
    const std::string text =
        n ? util::wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n)) : "Unknown error";
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace win32
