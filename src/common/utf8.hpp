#pragma once
#include <string>
#include <string_view>

namespace util {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Replaces every maximal invalid subpart with U+FFFD, as the Unicode standard recommends.
std::string to_utf8_lossy(std::string_view s);

}  // namespace util
