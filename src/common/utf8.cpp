#include "common/utf8.hpp"

#include <cstdint>

namespace util {

namespace {

// Length of the valid sequence at p; or 0, with `bad` the length of the maximal invalid
// subpart there (the lead byte and the continuation bytes that were still acceptable).
std::size_t valid_sequence(const std::uint8_t* p, const std::uint8_t* end, std::size_t& bad) {
    bad = 1;
    std::uint8_t c = *p;
    if (c < 0x80) return 1;
    int extra;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i <= extra; ++i) {
        if (p + i >= end) return 0;
        const bool ok = i == 1 ? (p[1] >= lo && p[1] <= hi) : (p[i] & 0xC0) == 0x80;
        if (!ok) return 0;
        bad = static_cast<std::size_t>(i) + 1;
    }
    return static_cast<std::size_t>(extra) + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    std::size_t bad;
    while (p < end) {
        std::size_t n = valid_sequence(p, end, bad);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view s) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    std::string out;
    out.reserve(s.size());
    std::size_t bad;
    while (p < end) {
        std::size_t n = valid_sequence(p, end, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            p += bad;
            continue;
        }
        out.append(s.substr(static_cast<std::size_t>(p - begin), n));
        p += n;
    }
    return out;
}

}  // namespace util
