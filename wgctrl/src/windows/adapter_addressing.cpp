/*
 * Gives one adapter, named by its LUID, its routes, then its addresses, then the metric and MTU of
 * its IPv6 interface row. The calls go through a table of IP Helper functions whose entries may be
 * empty; an empty one is reported as a missing procedure under the step that needed it. New rows
 * are prepared by the API's own initialiser, filled in here and handed to the create call. No
 * state is kept between calls, and a route or address that exists already counts as done, so a
 * call that stopped halfway can be repeated.
 */
#include "adapter_addressing.hpp"

#include <cstring>
#include <string>

namespace wgctrl::windows_ {

namespace {

using wgc::WgError;
using wgc::fail;

constexpr const char* kRouteStep = "Failed to set default route";
constexpr const char* kAddressStep = "Failed to set IP interface";
constexpr const char* kGetInterfaceStep = "Failed to get IP interface";
constexpr const char* kSetInterfaceStep = "Failed to set metric and MTU";

WgError step_failed(const OsMessage& os_message, const char* step, SysError code) {
    return WgError::internal(std::string(step) + " - " + os_error_text(os_message, code));
}

// Creating what already exists is what a repeated call does; it is no failure.
bool created(SysError code) { return code == 0 || code == kErrorObjectAlreadyExists; }

// The address with port 0; an all-zero address of the family when `zero`.
void set_sockaddr(SockaddrInet& out, const wgc::IpAddress& address, bool zero = false) {
    std::memset(&out, 0, sizeof out);
    if (address.v6) {
        out.ipv6.family = kAfInet6;
        if (!zero) std::memcpy(out.ipv6.addr, address.bytes.data(), 16);
    } else {
        out.ipv4.family = kAfInet;
        if (!zero) std::memcpy(out.ipv4.addr, address.bytes.data(), 4);
    }
}

}  // namespace

wgc::WgResult<void> set_adapter_addressing(const IpHelperApi& api, const OsMessage& os_message, std::uint64_t luid,
                                           const std::vector<wgc::IpPrefix>& routes,
                                           const std::vector<wgc::IpPrefix>& addresses) {
    for (const auto& ip : routes) {
        // Asked inside the loop, so a missing function is an error only when there is a route to
        // create; the address loop does the same.
        if (!api.initialize_ip_forward_entry || !api.create_ip_forward_entry2)
            return fail(step_failed(os_message, kRouteStep, kErrorProcNotFound));
        MibIpforwardRow2 row{};
        api.initialize_ip_forward_entry(&row);
        row.interface_luid.value = luid;
        set_sockaddr(row.destination_prefix.prefix, ip.address);
        row.destination_prefix.prefix_length = ip.length;
        set_sockaddr(row.next_hop, ip.address, true);  // on-link
        row.metric = kPeerRouteMetric;
        if (const SysError rc = api.create_ip_forward_entry2(&row); !created(rc))
            return fail(step_failed(os_message, kRouteStep, rc));
    }

    for (const auto& address : addresses) {
        if (!api.initialize_unicast_ip_address_entry || !api.create_unicast_ip_address_entry)
            return fail(step_failed(os_message, kAddressStep, kErrorProcNotFound));
        MibUnicastIpAddressRow row{};
        api.initialize_unicast_ip_address_entry(&row);
        row.interface_luid.value = luid;
        set_sockaddr(row.address, address.address);
        row.on_link_prefix_length = address.length;
        // Preferred from the start, so the address does not sit in the tentative state of
        // duplicate address detection first.
        row.dad_state = kIpDadStatePreferred;
        if (const SysError rc = api.create_unicast_ip_address_entry(&row); !created(rc))
            return fail(step_failed(os_message, kAddressStep, rc));
    }

    // Only the IPv6 row: the tunnel's IPv4 metric and MTU are left to the system.
    if (!api.initialize_ip_interface_entry || !api.get_ip_interface_entry)
        return fail(step_failed(os_message, kGetInterfaceStep, kErrorProcNotFound));
    MibIpInterfaceRow row{};
    api.initialize_ip_interface_entry(&row);
    row.family = kAfInet6;
    row.interface_luid.value = luid;
    // Family and LUID select the row. Reading it first means the set call below writes back the
    // system's present values for the fields not changed here.
    if (const SysError rc = api.get_ip_interface_entry(&row); rc != 0)
        return fail(step_failed(os_message, kGetInterfaceStep, rc));
    if (!api.set_ip_interface_entry) return fail(step_failed(os_message, kSetInterfaceStep, kErrorProcNotFound));
    // With the automatic metric on, the system would work out its own value and the metric below
    // would not count.
    row.use_automatic_metric = 0;
    row.metric = 0;
    row.site_prefix_length = 0;
    row.nl_mtu = kTunnelMtu;
    if (const SysError rc = api.set_ip_interface_entry(&row); rc != 0)
        return fail(step_failed(os_message, kSetInterfaceStep, rc));
    return {};
}

}  // namespace wgctrl::windows_
