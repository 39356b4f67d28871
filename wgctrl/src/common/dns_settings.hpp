#pragma once
// What every platform's DNS monitor reads the same way: the policy switch and LUID texts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wgctrl::platform_specific::common {

// The policy switch for a value of HALVANE_DNS_CACHE_POLICY (null: unset): off only for
// exactly "0".
bool dns_cache_policy_from(const char* value);
// The switch of this process, read from the environment once.
bool dns_cache_policy_enabled();

// Decimal, optional leading "+"; the error is the reason in words.
std::expected<std::uint64_t, std::string> parse_luid(std::string_view text);

}  // namespace wgctrl::platform_specific::common
