#pragma once
// Text conversions at the edge to the Windows libraries, which speak UTF-16.
#include <expected>
#include <string>
#include <string_view>

namespace wgctrl::windows_ {

// UTF-8 to UTF-16; each ill-formed sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// Valid UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Adapter names: at most 127 UTF-16 units (what wireguard.dll takes) and no
// NUL. The error is the message creation reports; its "Max" is the first
// length refused.
inline constexpr std::size_t kMaxAdapterNameUnits = 128;
std::expected<std::u16string, std::string> encode_adapter_name(std::string_view name);

}  // namespace wgctrl::windows_
