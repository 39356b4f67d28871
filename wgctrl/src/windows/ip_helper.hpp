/*
 * Mirrors three IP Helper rows and the functions that take them, so that rows can be handed to
 * iphlpapi.dll by pointer. The DLL reads and writes these structs at fixed offsets, so field order
 * and widths are part of the binary interface, and the assertions stop the build when the size or
 * a checked offset moves. For each kind of row the table pairs an initialise call with the calls
 * that create, read or store it; initialise comes first, then the caller's own fields.
 */
#pragma once
// The IP Helper rows and functions set_addresses uses, as a table filled at run
// time: a system without one of them fails that step instead of the process.
#include <cstddef>
#include <cstdint>

#include "win_types.hpp"

namespace wgctrl::windows_ {

// NET_LUID.
struct NetLuid {
    // Identifies the interface; the same 64-bit value serves in all three rows.
    std::uint64_t value;
};

// IP_ADDRESS_PREFIX.
struct IpAddressPrefix {
    SockaddrInet prefix;
    std::uint8_t prefix_length;
};

// MIB_IPFORWARD_ROW2.
struct MibIpforwardRow2 {
    // The interface can be named by LUID or by index; when both are given the LUID takes
    // precedence.
    NetLuid interface_luid;
    std::uint32_t interface_index;
    IpAddressPrefix destination_prefix;
    // An unspecified address (all zeros) means the destination is on-link, with no gateway.
    SockaddrInet next_hop;
    std::uint8_t site_prefix_length;
    std::uint32_t valid_lifetime;
    std::uint32_t preferred_lifetime;
    // An offset added to the interface's own metric to rank routes; the lower sum is preferred.
    std::uint32_t metric;
    std::int32_t protocol;  // NL_ROUTE_PROTOCOL
    // Windows BOOLEANs are one byte wide, unlike the four-byte BOOL, so these four flags together
    // fill a single 32-bit slot.
    std::uint8_t loopback;
    std::uint8_t autoconfigure_address;
    std::uint8_t publish;
    std::uint8_t immortal;
    std::uint32_t age;
    std::int32_t origin;  // NL_ROUTE_ORIGIN
};

// MIB_UNICASTIPADDRESS_ROW.
struct MibUnicastIpAddressRow {
    // 28 bytes long and followed by 4 bytes of padding, because the LUID after it needs 8-byte
    // alignment.
    SockaddrInet address;
    NetLuid interface_luid;
    std::uint32_t interface_index;
    std::int32_t prefix_origin;  // NL_PREFIX_ORIGIN
    std::int32_t suffix_origin;  // NL_SUFFIX_ORIGIN
    // In seconds; 0xffffffff means the address does not expire.
    std::uint32_t valid_lifetime;
    std::uint32_t preferred_lifetime;
    // Length of the subnet prefix that is reached directly on the link.
    std::uint8_t on_link_prefix_length;
    std::uint8_t skip_as_source;
    std::int32_t dad_state;  // NL_DAD_STATE
    std::uint32_t scope_id;
    std::int64_t creation_time_stamp;
};

// The address counts as unique and ready for use, as opposed to tentative while duplicates are
// still looked for.
constexpr std::int32_t kIpDadStatePreferred = 4;

// MIB_IPINTERFACE_ROW.
struct MibIpInterfaceRow {
    // IPv4 and IPv6 have separate rows for the same interface, so the family must be set along
    // with the LUID or index before a row is read.
    std::uint16_t family;
    NetLuid interface_luid;
    std::uint32_t interface_index;
    std::uint32_t max_reassembly_size;
    std::uint64_t interface_identifier;
    std::uint32_t min_router_advertisement_interval;
    std::uint32_t max_router_advertisement_interval;
    std::uint8_t advertising_enabled;
    std::uint8_t forwarding_enabled;
    std::uint8_t weak_host_send;
    std::uint8_t weak_host_receive;
    // While this is nonzero the system computes the interface metric itself; a value of one's own
    // in `metric` needs 0 here.
    std::uint8_t use_automatic_metric;
    std::uint8_t use_neighbor_unreachability_detection;
    std::uint8_t managed_address_configuration_supported;
    std::uint8_t other_stateful_configuration_supported;
    std::uint8_t advertise_default_route;
    std::int32_t router_discovery_behavior;  // NL_ROUTER_DISCOVERY_BEHAVIOR
    std::uint32_t dad_transmits;
    std::uint32_t base_reachable_time;
    std::uint32_t retransmit_time;
    std::uint32_t path_mtu_discovery_timeout;
    std::int32_t link_local_address_behavior;  // NL_LINK_LOCAL_ADDRESS_BEHAVIOR
    std::uint32_t link_local_address_timeout;
    // One index per scope level, 64 bytes in all: offsets 80 to 143.
    std::uint32_t zone_indices[16];  // ScopeLevelCount
    // SetIpInterfaceEntry expects 0 here for an IPv4 row.
    std::uint32_t site_prefix_length;
    std::uint32_t metric;
    // The network-layer MTU in bytes, kept per address family because each has its own row.
    std::uint32_t nl_mtu;
    std::uint8_t connected;
    std::uint8_t supports_wake_up_patterns;
    std::uint8_t supports_neighbor_discovery;
    std::uint8_t supports_router_discovery;
    std::uint32_t reachable_time;
    // In the system's struct these are bit fields packed into one byte; a wider type would shift
    // the fields after it.
    std::uint8_t transmit_offload;  // NL_INTERFACE_OFFLOAD_ROD: one byte of flag bits
    std::uint8_t receive_offload;
    std::uint8_t disable_default_routes;
};

// x86-64 layouts.
static_assert(sizeof(NetLuid) == 8);
// The address takes 28 bytes, the length 1, and 3 bytes of padding bring the struct to 32.
static_assert(sizeof(IpAddressPrefix) == 32 && offsetof(IpAddressPrefix, prefix_length) == 28);
static_assert(sizeof(MibIpforwardRow2) == 104);
static_assert(offsetof(MibIpforwardRow2, interface_index) == 8);
// No gap after the index: 8 + 4 = 12, since the prefix needs only 4-byte alignment. Its 32 bytes
// then put next_hop at 44.
static_assert(offsetof(MibIpforwardRow2, destination_prefix) == 12);
static_assert(offsetof(MibIpforwardRow2, next_hop) == 44);
static_assert(offsetof(MibIpforwardRow2, site_prefix_length) == 72);
static_assert(offsetof(MibIpforwardRow2, metric) == 84);
static_assert(offsetof(MibIpforwardRow2, protocol) == 88);
// The four one-byte flags sit at 92 to 95, between protocol and age.
static_assert(offsetof(MibIpforwardRow2, age) == 96);
static_assert(offsetof(MibIpforwardRow2, origin) == 100);
static_assert(sizeof(MibUnicastIpAddressRow) == 80);
static_assert(offsetof(MibUnicastIpAddressRow, interface_luid) == 32);
static_assert(offsetof(MibUnicastIpAddressRow, on_link_prefix_length) == 60);
// The two bytes at 60 and 61 are followed by 2 of padding, as the state is a 32-bit value.
static_assert(offsetof(MibUnicastIpAddressRow, dad_state) == 64);
static_assert(offsetof(MibUnicastIpAddressRow, creation_time_stamp) == 72);
static_assert(sizeof(MibIpInterfaceRow) == 168);
static_assert(offsetof(MibIpInterfaceRow, interface_luid) == 8);
static_assert(offsetof(MibIpInterfaceRow, interface_identifier) == 24);
static_assert(offsetof(MibIpInterfaceRow, use_automatic_metric) == 44);
// Nine one-byte flags run from 40 to 48, then 3 bytes of padding lead to 52.
static_assert(offsetof(MibIpInterfaceRow, router_discovery_behavior) == 52);
static_assert(offsetof(MibIpInterfaceRow, zone_indices) == 80);
static_assert(offsetof(MibIpInterfaceRow, site_prefix_length) == 144);
static_assert(offsetof(MibIpInterfaceRow, metric) == 148);
static_assert(offsetof(MibIpInterfaceRow, nl_mtu) == 152);
static_assert(offsetof(MibIpInterfaceRow, reachable_time) == 160);
// The last field ends at 167, and one byte of tail padding rounds the row up to 168, a multiple of
// 8.
static_assert(offsetof(MibIpInterfaceRow, disable_default_routes) == 166);

// iphlpapi.dll; a null entry is a function the system lacks.
struct IpHelperApi {
    // Fills a row with the system's defaults, so fields the caller does not set hold valid values
    // rather than leftover memory.
    void(HALVANE_WINAPI* initialize_ip_forward_entry)(MibIpforwardRow2* row) = nullptr;
    // Returns the error code directly, 0 for success, so GetLastError is not needed. A route that
    // already exists is reported as an error too.
    SysError(HALVANE_WINAPI* create_ip_forward_entry2)(const MibIpforwardRow2* row) = nullptr;
    void(HALVANE_WINAPI* initialize_unicast_ip_address_entry)(MibUnicastIpAddressRow* row) = nullptr;
    SysError(HALVANE_WINAPI* create_unicast_ip_address_entry)(const MibUnicastIpAddressRow* row) = nullptr;
    void(HALVANE_WINAPI* initialize_ip_interface_entry)(MibIpInterfaceRow* row) = nullptr;
    // The row is both input and output: family and interface select it, and the other fields are
    // filled in.
    SysError(HALVANE_WINAPI* get_ip_interface_entry)(MibIpInterfaceRow* row) = nullptr;
    // Stores the whole row, so it should come from get_ip_interface_entry with only the wanted
    // fields changed.
    SysError(HALVANE_WINAPI* set_ip_interface_entry)(MibIpInterfaceRow* row) = nullptr;
};

}  // namespace wgctrl::windows_
