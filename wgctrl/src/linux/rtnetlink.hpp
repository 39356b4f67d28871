#pragma once
// A few rtnetlink requests over a raw NETLINK_ROUTE socket: link state, MTU,
// addresses, routes, link deletion and the default route. Results are 0 or a
// positive errno; "already exists" on creation and "no such route" on
// deletion are the caller's to interpret.
#include <cstdint>
#include <optional>
#include <vector>

#include "wgctrl/text.hpp"

namespace wgctrl::linux_ {

using wgctrl::platform_specific::common::IpAddress;
using wgctrl::platform_specific::common::IpPrefix;

struct RouteSpec {
    IpPrefix destination;                 // host bits are cleared before sending
    int oif = 0;                          // output interface index
    std::optional<IpAddress> gateway;     // none: on-link through oif
    std::uint32_t metric = 0;
};

struct DefaultRoute {
    std::optional<IpAddress> gateway;
    int oif = 0;
    std::uint32_t metric = 0;
};

// The network part of a prefix (the kernel refuses IPv4 routes with host bits set).
IpPrefix masked(const IpPrefix& prefix);

class Rtnl {
public:
    Rtnl();
    ~Rtnl();
    Rtnl(const Rtnl&) = delete;
    Rtnl& operator=(const Rtnl&) = delete;

    // 0 when the socket is usable, else the errno of opening it.
    int open_error() const { return open_error_; }

    int set_link_up(int ifindex, bool up);
    int set_link_mtu(int ifindex, std::uint32_t mtu);
    int delete_link(int ifindex);
    int add_address(int ifindex, const IpPrefix& address);
    int add_route(const RouteSpec& route);
    int delete_route(const RouteSpec& route);
    // Lowest-metric default route of the main table for the family; nullopt if none.
    std::optional<DefaultRoute> default_route(bool v6, int* err = nullptr);

private:
    int transact(std::vector<std::uint8_t>& msg);

    int fd_ = -1;
    int open_error_ = 0;
    std::uint32_t seq_ = 0;
};

// Index of a link by name, 0 when there is none.
int link_index(const char* name);

}  // namespace wgctrl::linux_
