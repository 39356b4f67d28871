/*
 * Talks to the kernel's routing socket to change links, addresses and routes and to read them
 * back. A request is built as a Message, then sent by ask, which stamps a sequence number and
 * reads replies until one ends the request. Changes go through transact and end at an
 * acknowledgement; listings go through dump and end at the done marker. Results are 0 or a
 * positive errno. The socket, sequence counter and receive buffer are shared by all requests of
 * one Rtnl, and nothing here locks them, so calls on one object must not overlap.
 */
#include "rtnetlink.hpp"

#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace wgctrl::linux_ {

namespace {

// Limits each single receive, not the whole request: a long dump may take longer as long as data
// keeps coming.
constexpr int kTimeoutSeconds = 5;

// Netlink message under construction; attributes appended in place.
class Message {
public:
    // The sequence number stays zero here; ask fills it in just before sending.
    Message(std::uint16_t type, std::uint16_t flags) {
        buf_.resize(NLMSG_HDRLEN);
        auto* h = hdr();
        h->nlmsg_type = type;
        h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
        h->nlmsg_len = NLMSG_HDRLEN;
    }
    // Call once, before any attribute: it sizes the buffer to header plus body, so a later call
    // would cut attributes off. Finish writing through the returned pointer before calling attr,
    // which may reallocate the buffer.
    template <class T>
    T* body() {
        grow(sizeof(T));
        return reinterpret_cast<T*>(buf_.data() + NLMSG_HDRLEN);
    }
    // rta_len holds the unpadded length while the buffer grows by the padded one, so the next
    // attribute starts aligned. A 4-byte value gives length 8 and takes 8 bytes. The message
    // length must be updated with each attribute, or the kernel would not see it.
    void attr(std::uint16_t type, const void* data, std::size_t len) {
        const std::size_t at = buf_.size();
        buf_.resize(at + RTA_SPACE(len), 0);
        auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
        rta->rta_type = type;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        std::memcpy(RTA_DATA(rta), data, len);
        hdr()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
    }
    void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
    void attr_ip(std::uint16_t type, const IpAddress& a) { attr(type, a.bytes.data(), a.v6 ? 16 : 4); }
    std::vector<std::uint8_t>& bytes() { return buf_; }

private:
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    void grow(std::size_t n) {
        buf_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(n), 0);
        hdr()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
    }
    std::vector<std::uint8_t> buf_;
};

unsigned char family_of(bool v6) { return v6 ? AF_INET6 : AF_INET; }

// Adding and deleting share this builder, so a delete describes exactly the route that the same
// parameters added. Host bits are cleared first because the kernel refuses an IPv4 destination
// that has them.
Message route_message(std::uint16_t type, std::uint16_t flags, const RouteParams& r) {
    Message m(type, flags);
    const IpPrefix dst = masked(r.destination);
    auto* rt = m.body<rtmsg>();
    rt->rtm_family = family_of(dst.address.v6);
    rt->rtm_dst_len = dst.length;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_STATIC;
    rt->rtm_type = RTN_UNICAST;
    // A route without a gateway reaches its destination directly over the link.
    rt->rtm_scope = (r.gateway || dst.address.v6) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    // A default route is expressed by length 0 with no destination attribute.
    if (dst.length > 0) m.attr_ip(RTA_DST, dst.address);
    m.attr_u32(RTA_OIF, static_cast<std::uint32_t>(r.oif));
    if (r.gateway) m.attr_ip(RTA_GATEWAY, *r.gateway);
    m.attr_u32(RTA_PRIORITY, r.metric);
    return m;
}

}  // namespace

IpPrefix masked(const IpPrefix& prefix) {
    IpPrefix out = prefix;
    const unsigned bits = out.address.v6 ? 128 : 32;
    for (unsigned i = out.length; i < bits; ++i)
        out.address.bytes[i / 8] = static_cast<std::uint8_t>(out.address.bytes[i / 8] & ~(0x80u >> (i % 8)));
    return out;
}

// Gives 0 when no link has this name, which is never a valid index.
int link_index(const char* name) { return static_cast<int>(::if_nametoindex(name)); }

// False also covers a missing link and a failed socket or ioctl, so it does not prove that the
// link exists and is down.
bool link_is_up(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    // Copies at most 15 characters; the zeroed request supplies the terminator.
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
    ::close(fd);
    return up;
}

// Does not throw on failure: the errno is kept in open_error_ and the descriptor stays negative,
// so each later request returns that error from ask.
Rtnl::Rtnl() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
        open_error_ = errno;
        return;
    }
    timeval tv{kTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Extended acks are not needed; plain errno is what callers report.
    sockaddr_nl local{};
    // The port id is left at 0, which lets the kernel choose a unique one, so several Rtnl objects
    // can be open in one process.
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        open_error_ = errno;
        ::close(fd_);
        fd_ = -1;
    }
}

Rtnl::~Rtnl() {
    if (fd_ >= 0) ::close(fd_);
}

// The acknowledgement flag makes the kernel answer even on success. Without it a successful change
// would send nothing back, and ask would wait until it timed out.
int Rtnl::transact(std::vector<std::uint8_t>& msg) { return ask(msg, NLM_F_ACK, {}); }

// Returns when the kernel sends a done marker or an error message, when the callback returns true,
// or when a socket call fails. An empty callback ignores other replies.
int Rtnl::ask(std::vector<std::uint8_t>& msg, std::uint16_t flags, const std::function<bool(const nlmsghdr*)>& each) {
    if (fd_ < 0) return open_error_ ? open_error_ : EBADF;
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_flags = static_cast<std::uint16_t>(h->nlmsg_flags | flags);
    // Each request takes a new number, which is how its replies are told from late ones still
    // queued on the socket.
    h->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;
    // Kept between requests: filled by the kernel, so never cleared.
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    std::uint8_t* const buf = buf_.get();
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, kBufferSize, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // An expired receive timeout shows up as EAGAIN; callers get the clearer ETIMEDOUT.
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        // One datagram can hold several messages and a dump can span several datagrams, hence the
        // two loops.
        auto len = static_cast<std::size_t>(n);
        for (auto* r = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(r, len); r = NLMSG_NEXT(r, len)) {
            // Answers to earlier requests that timed out are skipped.
            if (r->nlmsg_seq != seq_) continue;
            if (r->nlmsg_type == NLMSG_DONE) return 0;
            // The kernel stores a negative errno, and 0 for an acknowledgement: -17 is returned as
            // 17 (EEXIST), 0 as success.
            if (r->nlmsg_type == NLMSG_ERROR) return -static_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
            if (each && each(r)) return 0;
        }
    }
}

int Rtnl::set_link_up(int ifindex, bool up) {
    Message m(RTM_NEWLINK, 0);
    auto* ifi = m.body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    // The change mask names only IFF_UP, so the link's other flags keep their values.
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
    return transact(m.bytes());
}

int Rtnl::set_link_mtu(int ifindex, std::uint32_t mtu) {
    // Flags and change mask stay zero, so the link's up or down state is not touched.
    Message m(RTM_NEWLINK, 0);
    auto* ifi = m.body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    m.attr_u32(IFLA_MTU, mtu);
    return transact(m.bytes());
}

int Rtnl::delete_link(int ifindex) {
    Message m(RTM_DELLINK, 0);
    auto* ifi = m.body<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex;
    return transact(m.bytes());
}

int Rtnl::add_address(int ifindex, const IpPrefix& address) {
    // With NLM_F_EXCL, an address already on the link is reported as EEXIST instead of being
    // accepted silently.
    Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifa = m.body<ifaddrmsg>();
    ifa->ifa_family = family_of(address.address.v6);
    ifa->ifa_prefixlen = address.length;
    ifa->ifa_index = static_cast<std::uint32_t>(ifindex);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    // No duplicate-address detection: a tunnel has nobody to collide with.
    if (address.address.v6) ifa->ifa_flags = IFA_F_NODAD;
    // Local and peer address are the same, so no separate peer is set.
    m.attr_ip(IFA_LOCAL, address.address);
    m.attr_ip(IFA_ADDRESS, address.address);
    return transact(m.bytes());
}

// Without NLM_F_REPLACE an existing route is not overwritten; an identical one gives EEXIST, which
// the route manager handles itself.
int Rtnl::add_route(const RouteParams& route) {
    Message m = route_message(RTM_NEWROUTE, NLM_F_CREATE, route);
    return transact(m.bytes());
}

int Rtnl::delete_route(const RouteParams& route) {
    Message m = route_message(RTM_DELROUTE, 0, route);
    return transact(m.bytes());
}

// The callback cannot stop a dump early: the wrapper returns false each time, so reading goes on
// to the done marker.
int Rtnl::dump(std::vector<std::uint8_t>& msg, const std::function<void(const void* nlmsg)>& each) {
    return ask(msg, NLM_F_DUMP, [&each](const nlmsghdr* r) {
        each(r);
        return false;
    });
}

namespace {

// Gives nullopt for other message types and for the other address family. Attributes that are
// absent or of an unexpected size leave the entry's field as it was.
std::optional<RouteEntry> parse_route(const nlmsghdr* r, bool v6) {
    if (r->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(r));
    if (rt->rtm_family != family_of(v6)) return std::nullopt;
    RouteEntry e;
    e.destination.address.v6 = v6;
    e.destination.length = rt->rtm_dst_len;
    e.table = rt->rtm_table;
    e.protocol = rt->rtm_protocol;
    e.type = rt->rtm_type;
    const std::size_t addr_len = v6 ? 16 : 4;
    int attr_len = static_cast<int>(RTM_PAYLOAD(r));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        const auto plen = RTA_PAYLOAD(a);
        switch (a->rta_type) {
        // The header's table field has only 8 bits, so an id such as 1000 does not fit; this
        // 32-bit attribute replaces it.
        case RTA_TABLE:
            if (plen == 4) std::memcpy(&e.table, RTA_DATA(a), 4);
            break;
        case RTA_DST:
            if (plen == addr_len) std::memcpy(e.destination.address.bytes.data(), RTA_DATA(a), plen);
            break;
        case RTA_OIF:
            if (plen == 4) std::memcpy(&e.oif, RTA_DATA(a), 4);
            break;
        case RTA_PRIORITY:
            if (plen == 4) std::memcpy(&e.metric, RTA_DATA(a), 4);
            break;
        case RTA_GATEWAY:
            if (plen == addr_len) {
                IpAddress g;
                g.v6 = v6;
                std::memcpy(g.bytes.data(), RTA_DATA(a), plen);
                e.gateway = g;
            }
            break;
        default: break;
        }
    }
    return e;
}

}  // namespace

// Entries of every table may come back, so callers filter by table. If the dump fails partway, the
// routes read so far are dropped and only the errno is returned.
std::expected<std::vector<RouteEntry>, int> Rtnl::routes(bool v6) {
    Message m(RTM_GETROUTE, 0);
    m.body<rtmsg>()->rtm_family = family_of(v6);
    std::vector<RouteEntry> out;
    const int rc = dump(m.bytes(), [&](const void* msg) {
        if (auto e = parse_route(static_cast<const nlmsghdr*>(msg), v6)) out.push_back(*e);
    });
    if (rc != 0) return std::unexpected(rc);
    return out;
}

bool Rtnl::route_in_use(const RouteParams& wanted) {
    const IpPrefix dst = masked(wanted.destination);
    const bool v6 = dst.address.v6;
    Message m(RTM_GETROUTE, 0);
    auto* rt = m.body<rtmsg>();
    rt->rtm_family = family_of(v6);
    // The lookup asks for the prefix's first address as a single host, whatever the prefix length.
    rt->rtm_dst_len = v6 ? 128 : 32;
    // The routing table's own entry, not the route resolved for one packet.
    rt->rtm_flags = RTM_F_FIB_MATCH;
    m.attr_ip(RTA_DST, dst.address);
    m.attr_u32(RTA_OIF, static_cast<std::uint32_t>(wanted.oif));
    // No route through the link at all, or no answer, leaves it false.
    bool in_use = false;
    (void)ask(m.bytes(), 0, [&](const nlmsghdr* r) {
        // A kernel that ignores the flag answers with a resolved route, marked cloned.
        if (!(static_cast<const rtmsg*>(NLMSG_DATA(r))->rtm_flags & RTM_F_CLONED))
            if (auto e = parse_route(r, v6)) in_use = route_present({*e}, wanted);
        // A lookup has one reply and no done marker, so waiting for more would end in a timeout.
        return true;
    });
    return in_use;
}

std::expected<std::vector<AddressEntry>, int> Rtnl::addresses(int ifindex) {
    Message m(RTM_GETADDR, 0);
    m.body<ifaddrmsg>()->ifa_family = AF_UNSPEC;
    std::vector<AddressEntry> out;
    const int rc = dump(m.bytes(), [&](const void* msg) {
        const auto* r = static_cast<const nlmsghdr*>(msg);
        if (r->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(r));
        // The dump request names no link, so addresses of other links are dropped here.
        if (static_cast<int>(ifa->ifa_index) != ifindex) return;
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
        const bool v6 = ifa->ifa_family == AF_INET6;
        const std::size_t addr_len = v6 ? 16 : 4;
        AddressEntry e;
        e.ifindex = ifindex;
        e.address.address.v6 = v6;
        e.address.length = ifa->ifa_prefixlen;
        bool have_local = false;
        int attr_len = static_cast<int>(IFA_PAYLOAD(r));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
            // IFA_LOCAL is the address itself; IFA_ADDRESS is the peer's on
            // point-to-point links and the same address elsewhere.
            if (RTA_PAYLOAD(a) != addr_len) continue;
            // Works in either attribute order: IFA_LOCAL overwrites an earlier IFA_ADDRESS, and a
            // later IFA_ADDRESS is ignored once the local one is known.
            if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !have_local)) {
                std::memcpy(e.address.address.bytes.data(), RTA_DATA(a), addr_len);
                have_local = have_local || a->rta_type == IFA_LOCAL;
            }
        }
        out.push_back(e);
    });
    if (rc != 0) return std::unexpected(rc);
    return out;
}

// Picks the lowest metric among main-table unicast defaults that skip does not reject: of metrics
// 600 and 100, the second wins. On a tie the earlier entry stays. An empty skip rejects nothing,
// and nullopt means no candidate was left.
std::optional<RouteEntry> pick_default_route(const std::vector<RouteEntry>& routes,
                                             const std::function<bool(int oif)>& skip) {
    std::optional<RouteEntry> best;
    for (const auto& r : routes) {
        if (r.destination.length != 0 || r.type != RTN_UNICAST || r.table != RT_TABLE_MAIN) continue;
        // Multipath defaults carry no single oif; they are left alone.
        if (r.oif == 0 || (skip && skip(r.oif))) continue;
        if (!best || r.metric < best->metric) best = r;
    }
    return best;
}

// Link, metric, destination and gateway must all match, so a route re-created with metric 600 does
// not count as the one wanted with 100. The wanted destination is masked first, as it was when the
// route was added.
bool route_present(const std::vector<RouteEntry>& routes, const RouteParams& wanted) {
    const IpPrefix dst = masked(wanted.destination);
    for (const auto& r : routes)
        if (r.table == RT_TABLE_MAIN && r.oif == wanted.oif && r.metric == wanted.metric &&
            r.destination == dst && r.gateway == wanted.gateway)
            return true;
    return false;
}

}  // namespace wgctrl::linux_
