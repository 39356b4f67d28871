/*
 * Converts between UTF-8 and UTF-16 without failing on bad input, and validates adapter names.
 * Both functions that read UTF-8 loop over next_code_point, which moves the index by at least one
 * byte per call, so they end on any input. Code points above U+FFFF are split into surrogate pairs
 * one way and joined again the other way.
 */
#include "utf16.hpp"

#include <cstdint>
#include <optional>

namespace wgctrl::windows_ {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing past it. An ill-formed sequence
// gives nullopt and is consumed up to its longest valid-looking start (at
// least one byte), the way Unicode recommends for replacing it: "\xE2\x82A"
// reads as one bad sequence, then "A".
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // A lower second byte would be an overlong form of a code point below U+0800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // Below 0x90 the value would fit in three bytes; after F4, anything above 0x8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < need; ++k) {
        if (i >= s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
        // The offending byte is not consumed, so the next call reads it as a possible start of its
        // own.
        if (b < min || b > max) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = cp << 6 | (b & 0x3F);
        ++i;
    }
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i).value_or(kReplacement);
        if (cp >= 0x10000) {
            // U+1F600 leaves v = 0xF600; its upper bits 0x3D give D83D and its lower ten bits
            // 0x200 give DE00.
            const char32_t v = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 | v >> 10);
            out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // The length test comes before the look at the next unit, so a high surrogate at the very
        // end falls through to the replacement branch.
        if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        // Well-formed bytes are copied as they stand; the decoded value is needed only to tell
        // good from bad.
        if (next_code_point(bytes, i))
            out.append(bytes.substr(start, i - start));
        else
            append_utf8(out, kReplacement);
    }
    return out;
}

std::expected<std::u16string, std::string> encode_adapter_name(std::string_view name) {
    std::u16string wide = utf8_to_utf16(name);
    // The name is later passed on as a C string, which would end at an embedded NUL and name a
    // different adapter.
    if (const auto nul = wide.find(u'\0'); nul != std::u16string::npos)
        return std::unexpected("nul value found at position " + std::to_string(nul));
    // Counts UTF-16 units, not characters, so a character outside the basic plane uses two: 63 of
    // them fit with 126 units, and 64 are refused.
    if (wide.size() >= kMaxAdapterNameUnits)
        return std::unexpected("Length too large. Size: " + std::to_string(wide.size()) +
                               ", Max: " + std::to_string(kMaxAdapterNameUnits));
    return wide;
}

}  // namespace wgctrl::windows_
