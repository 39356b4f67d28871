#pragma once
// Routes, addresses, metric and MTU of one adapter through IP Helper.
#include <cstdint>
#include <vector>

#include "config_buffer.hpp"
#include "ip_helper.hpp"
#include "os_error.hpp"
#include "wgctrl/error.hpp"

namespace wgctrl::windows_ {

inline constexpr std::uint32_t kPeerRouteMetric = 5;
inline constexpr std::uint32_t kTunnelMtu = 1420;

// In order: an on-link route (metric 5) for every peer route (the peers' allowed IPs), each
// address with its prefix length, then the IPv6 interface row (automatic metric
// off, metric 0, MTU 1420). The first failure stops with "<step> - <os error>";
// nothing done before it is undone.
wgc::WgResult<void> set_adapter_addressing(const IpHelperApi& api, const OsMessage& os_message, std::uint64_t luid,
                                           const std::vector<wgc::IpPrefix>& routes,
                                           const std::vector<wgc::IpPrefix>& addresses);

}  // namespace wgctrl::windows_
