/*
 * Turns error values into text for two kinds of reader. WgError::display() puts a fixed phrase for
 * the kind before the message as it stands, while debug() joins kind_name with a quoted copy in
 * which control characters become visible escapes. Nothing here keeps state, so the order of calls
 * does not matter.
 */
#include "wgctrl/error.hpp"

#include <cstdio>

#include "wgctrl/dns.hpp"

namespace wgctrl::platform_specific::common {

namespace {

void append_unicode_escape(std::string& out, unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
}

// Quoted like a debug print: the usual short escapes, every other control
// character as \u{..}. Bytes of other UTF-8 text pass through unchanged.
std::string quote(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, since with a signed char the bytes from 0x80 up would be negative, pass the
        // test below 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                append_unicode_escape(out, c);
            } else if (c == 0xc2 && i + 1 < s.size() &&
                       static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
                // C1 control characters (U+0080..U+009F) are invisible too.
                append_unicode_escape(out, static_cast<unsigned char>(s[i + 1]));
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

const char* kind_name(WgErrorKind kind) {
    switch (kind) {
    case WgErrorKind::BadParameter: return "BadParameter";
    case WgErrorKind::DuplicatedEntry: return "DuplicatedEntry";
    case WgErrorKind::EntryNotFound: return "EntryNotFound";
    case WgErrorKind::Internal: return "Internal";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "Internal";
}

std::string WgError::display() const {
    switch (kind) {
    case WgErrorKind::BadParameter: return "Bad parameter: " + msg;
    case WgErrorKind::DuplicatedEntry: return "Duplicated entry: " + msg;
    case WgErrorKind::EntryNotFound: return "Entry not found: " + msg;
    case WgErrorKind::Internal: return "Internal error: " + msg;
    }
    return "Internal error: " + msg;
}

std::string WgError::debug() const {
    return std::string(kind_name(kind)) + " { msg: " + quote(msg) + " }";
}

// Depends on the kind alone: a caller that wants the cause has to read it separately, as the Linux
// monitor's destructor does.
std::string DnsError::display() const {
    switch (kind) {
    case DnsErrorKind::Initialize: return "Failed to initialize WinDns";
    case DnsErrorKind::Deinitialize: return "Failed to deinitialize WinDns";
    case DnsErrorKind::SetServers: return "Failed to set new DNS servers on interface";
    case DnsErrorKind::ObtainLuid: return "Failed to obtain LUID for the interface alias";
    case DnsErrorKind::UpdatePolicy: return "Failed to update dnscache policy config";
    }
    return "Failed to set new DNS servers on interface";
}

}  // namespace wgctrl::platform_specific::common
