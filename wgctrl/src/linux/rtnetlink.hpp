#pragma once
// A few rtnetlink requests over a raw NETLINK_ROUTE socket: link state, MTU,
// addresses, routes, link deletion, and dumps of routes and addresses. Results
// are 0 or a positive errno; "already exists" on creation and "no such route" on
// deletion are the caller's to interpret.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "wgctrl/text.hpp"

struct nlmsghdr;

namespace wgctrl::linux_ {

using wgctrl::platform_specific::common::IpAddress;
using wgctrl::platform_specific::common::IpPrefix;

struct RouteParams {
    IpPrefix destination;                 // host bits are cleared before sending
    int oif = 0;                          // output interface index
    std::optional<IpAddress> gateway;     // none: on-link through oif
    std::uint32_t metric = 0;
};

// One route of a dump.
struct RouteEntry {
    IpPrefix destination;
    std::uint32_t table = 0;
    std::uint8_t protocol = 0;
    std::uint8_t type = 0;
    int oif = 0;                          // 0 for multipath routes
    std::optional<IpAddress> gateway;
    std::uint32_t metric = 0;
};

// One address of a dump.
struct AddressEntry {
    int ifindex = 0;
    IpPrefix address;
};

// Lowest-metric unicast default route of the main table with a single output
// interface that `skip` does not exclude; nullopt if there is none.
std::optional<RouteEntry> pick_default_route(const std::vector<RouteEntry>& routes,
                                             const std::function<bool(int oif)>& skip);

// True when `routes` hold a main-table route to the network of `wanted` through its
// interface, with its metric (and its gateway, when it has one).
bool route_present(const std::vector<RouteEntry>& routes, const RouteParams& wanted);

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
    // Adds the route unless the very same one exists (EEXIST). Without
    // NLM_F_EXCL, the kernel keeps routes to one prefix through different links
    // side by side, so each interface's route exists on its own.
    int add_route(const RouteParams& route);
    int delete_route(const RouteParams& route);
    // Every route of the family (all tables).
    std::expected<std::vector<RouteEntry>, int> routes(bool v6);
    // True when `wanted` is the main-table route the kernel picks through its link for the
    // first address of its network: one lookup instead of a dump. False says nothing: a
    // more specific or cheaper route may hide it, or the lookup failed; only a dump can
    // tell it is gone.
    bool route_in_use(const RouteParams& wanted);
    // Every address of the link.
    std::expected<std::vector<AddressEntry>, int> addresses(int ifindex);

private:
    // Sends the request with `flags` added and reads the answers to it: each message goes to
    // `each` until it returns true, the kernel's error or acknowledgement, or the end of a dump.
    // 0, or a positive errno.
    int ask(std::vector<std::uint8_t>& msg, std::uint16_t flags, const std::function<bool(const nlmsghdr*)>& each);
    int transact(std::vector<std::uint8_t>& msg);
    // Sends a dump request and hands each answer message to `each`.
    int dump(std::vector<std::uint8_t>& msg, const std::function<void(const void* nlmsg)>& each);

    static constexpr std::size_t kBufferSize = 32768;
    int fd_ = -1;
    int open_error_ = 0;
    std::uint32_t seq_ = 0;
    std::unique_ptr<std::uint8_t[]> buf_;
};

// Index of a link by name, 0 when there is none.
int link_index(const char* name);
// Whether the link is administratively up; false when it is missing.
bool link_is_up(const char* name);

}  // namespace wgctrl::linux_
