/*
 * Turns two outside texts, an environment value and a decimal LUID, into checked values; the Linux
 * monitor's set_dns consults both.
 */
#include "common/dns_settings.hpp"

#include <cstdlib>
#include <mutex>

namespace wgctrl::platform_specific::common {

bool dns_cache_policy_from(const char* value) { return !(value && std::string_view(value) == "0"); }

bool dns_cache_policy_enabled() {
    static std::once_flag once;
    static bool enabled = true;
    std::call_once(once, [] { enabled = dns_cache_policy_from(std::getenv("HALVANE_DNS_CACHE_POLICY")); });
    return enabled;
}

std::expected<std::uint64_t, std::string> parse_luid(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so v never wraps: with v at 1844674407370955161 a digit 5
        // gives exactly UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return std::unexpected("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

}  // namespace wgctrl::platform_specific::common
