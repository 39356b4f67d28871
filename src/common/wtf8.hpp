#pragma once
// Windows hands out UTF-16 that need not be valid (unpaired surrogates in file names and
// arguments). WTF-8 carries such text in a std::string without loss: valid UTF-16 becomes
// plain UTF-8, an unpaired surrogate its three-byte form, so it can travel through the
// portable code and come back to the system exactly as it was given.
#include <string>
#include <string_view>

namespace util {

std::string wtf8_from_utf16(std::u16string_view text);

// The inverse; bytes that are neither UTF-8 nor an encoded surrogate become U+FFFD.
std::u16string utf16_from_wtf8(std::string_view text);

}  // namespace util
