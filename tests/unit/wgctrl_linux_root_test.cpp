// The Linux backend against the real userspace implementation, inside a
// network namespace made for this run. Needs root and /dev/net/tun; skips
// otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <unistd.h>

#include "../../wgctrl/src/linux/managed_links.hpp"
#include "../../wgctrl/src/linux/process.hpp"
#include "../../wgctrl/src/linux/rtnetlink.hpp"
#include "../../wgctrl/src/linux/uapi_interface.hpp"
#include "wgctrl/route_manager.hpp"

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;

namespace {

// A variable that is set but empty counts as not set.
std::string implementation() {
    const char* env = std::getenv("WG_USERSPACE_IMPLEMENTATION");
    return env && *env ? env : "/usr/bin/wireguard-go";
}

// Returns what the command wrote to standard output. An empty result means that it printed nothing
// or could not be started.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The same seed gives the same text each time, so a test can name a peer again by its seed without
// storing the key.
std::string key_text(std::uint8_t seed) {
    wg::Key k;
    k.fill(seed);
    return wg::encode_key(k);
}

// The whole test program runs in hvtest-<pid>; names carry the pid so that
// parallel runs and the shared socket directory do not collide.
class NetnsTest : public ::testing::Test {
protected:
    // Runs once for the suite. Each early return leaves ready_ false, which turns every test into
    // a skip through SetUp.
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 ||
            ::access(implementation().c_str(), X_OK) != 0)
            return;
        // Set only after the requirements are met, so the teardown does not try to delete a
        // namespace that was never asked for.
        ns_ = "hvtest-" + std::to_string(::getpid());
        // Must be opened before setns, while this path still leads to the original namespace. It
        // is the way back in the teardown.
        home_fd_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (std::system(("ip netns add " + ns_).c_str()) != 0) return;
        // "ip netns add" makes the namespace reachable under this path. setns moves the calling
        // thread, and commands started from it later inherit the namespace, so the ip calls in the
        // tests see the same links as the code under test.
        const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        // The loopback link of a new namespace starts down. ready_ becomes true only here, after
        // all the steps have worked.
        ready_ = std::system("ip link set lo up") == 0;
    }
    // Goes back to the original namespace first, because a namespace lives on while a process is
    // still in it, even after its name is deleted.
    static void TearDownTestSuite() {
        if (home_fd_ >= 0) {
            (void)::setns(home_fd_, CLONE_NEWNET);
            ::close(home_fd_);
            home_fd_ = -1;
        }
        if (!ns_.empty()) (void)std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs root, /dev/net/tun and " << implementation();
    }
    // Linux allows 15 characters in a link name. "hvt", at most five digits, one letter and the
    // "p" of a veth peer come to 10, so even a seven-digit process id fits.
    static std::string name(const char* suffix) { return "hvt" + std::to_string(::getpid() % 100000) + suffix; }
    static lx::CreateOptions options() {
        lx::CreateOptions o;
        o.implementation = implementation();
        return o;
    }

    // Static because the suite's setup is static and all the tests share one namespace.
    static inline std::string ns_;
    static inline int home_fd_ = -1;
    static inline bool ready_ = false;
};

TEST_F(NetnsTest, TunnelLifecycleWithRoutesSetWhileDown) {
    const std::string n = name("a");
    auto made = lx::WgUapiInterface::create(n, options());
    ASSERT_TRUE(made.has_value()) << made.error().msg;
    // Refers to the object that made owns, so it must not be used after made->reset() below.
    auto& iface = **made;
    const pid_t pid = iface.child_pid();
    const std::string sock = "/var/run/wireguard/" + n + ".sock";
    ASSERT_GT(pid, 0);
    // The identifier is the kernel's interface index as decimal text.
    EXPECT_EQ(iface.get_luid(), std::to_string(::if_nametoindex(n.c_str())));
    // Creating the interface does not bring it up, which the address step below depends on.
    EXPECT_FALSE(iface.is_up());

    ASSERT_TRUE(iface.configure({key_text(1), 51999}).has_value());
    wg::WgPeerConfig p;
    p.pubkey = key_text(2);
    p.endpoint = "192.0.2.50:51820";
    p.allowed_ips = {"10.77.0.2/32", "10.78.0.9/16", "fd77::2/128"};
    ASSERT_TRUE(iface.add_peer(p).has_value());
    EXPECT_NE(run("wg show " + n + " dump"), "");  // the tools see the same device

    // Addresses first, link still down: the peer routes must appear once it is up.
    ASSERT_TRUE(iface.set_addresses({"10.77.0.1/24", "junk", "fd77::1/64"}).has_value());
    // "junk" in the address list did not make the call fail. The MTU is in place although the link
    // is still down.
    EXPECT_NE(run("ip link show dev " + n).find(" mtu 1420 "), std::string::npos);
    ASSERT_TRUE(iface.up());
    EXPECT_TRUE(iface.is_up());
    const std::string v4 = run("ip -4 route show dev " + n);
    EXPECT_NE(v4.find("10.77.0.2 proto static scope link metric 5"), std::string::npos) << v4;
    EXPECT_NE(v4.find("10.78.0.0/16 proto static scope link metric 5"), std::string::npos) << v4;
    EXPECT_NE(run("ip -6 route show dev " + n).find("fd77::2 proto static metric 5"), std::string::npos);
    EXPECT_NE(run("ip -o addr show dev " + n).find("10.77.0.1/24"), std::string::npos);

    // A second set_addresses is idempotent ("already exists" is success).
    EXPECT_TRUE(iface.set_addresses({"10.77.0.1/24"}).has_value());

    // Down and up again: the kernel drops the routes and the IPv6 address, up()
    // restores them, and an address taken away from outside as well.
    ASSERT_EQ(std::system(("ip addr del 10.77.0.1/24 dev " + n).c_str()), 0);
    // The IPv4 address was removed behind the object's back just before, so up() can restore it
    // only from what set_addresses was given earlier.
    ASSERT_TRUE(iface.down());
    // Shows that the address is really gone, since finding it again after up() would otherwise
    // prove nothing.
    EXPECT_EQ(run("ip -6 -o addr show dev " + n).find("fd77::1/64"), std::string::npos);
    ASSERT_TRUE(iface.up());
    EXPECT_NE(run("ip -4 route show dev " + n).find("10.77.0.2 proto static scope link metric 5"), std::string::npos);
    EXPECT_NE(run("ip -4 route show dev " + n).find("10.78.0.0/16 proto static scope link metric 5"), std::string::npos);
    EXPECT_NE(run("ip -6 route show dev " + n).find("fd77::2 proto static metric 5"), std::string::npos);
    EXPECT_NE(run("ip -o addr show dev " + n).find("10.77.0.1/24"), std::string::npos);
    EXPECT_NE(run("ip -6 -o addr show dev " + n).find("fd77::1/64"), std::string::npos);

    auto stats = iface.get_traffic_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error().msg;
    ASSERT_EQ(stats->size(), 1u);
    EXPECT_EQ((*stats)[0].pubkey, key_text(2));

    ASSERT_TRUE(iface.remove_peer(key_text(2)).has_value());
    EXPECT_TRUE(iface.get_traffic_stats()->empty());

    made->reset();  // destruction: link, process and socket all gone
    EXPECT_EQ(::if_nametoindex(n.c_str()), 0u);
    // Signal 0 only probes whether the process exists. A dead child that nobody has waited for
    // would still count as existing, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);
}

// An interface someone else started is driven while the object lives and left as
// found when it goes: link, process and socket stay.
TEST_F(NetnsTest, OpenedInterfaceIsLeftInPlace) {
    const std::string n = name("b");
    const std::string sock = "/var/run/wireguard/" + n + ".sock";
    // The variable keeps wireguard-go in the foreground, so the pid returned here is that of the
    // process serving the interface, not of a parent that exits.
    auto outside = lx::spawn(implementation(), {n}, {"WG_PROCESS_FOREGROUND=1"}, true);
    ASSERT_GT(outside.pid, 0);
    // Ends the process on every way out of the test, including the early return of a failed
    // ASSERT.
    struct Reap {
        pid_t pid;
        ~Reap() { lx::terminate(pid, std::chrono::seconds(2)); }
    } reap{outside.pid};
    // Waits up to 5 seconds, 500 times 10 ms, for the socket to answer.
    for (int i = 0; i < 500 && !lx::UapiClient::answers(sock); ++i) ::usleep(10'000);
    ASSERT_TRUE(lx::UapiClient::answers(sock));
    const int index = static_cast<int>(::if_nametoindex(n.c_str()));

    // The failing pass comes first, so the second one also shows that the interface is still
    // usable after it.
    for (const bool configure_fails : {true, false}) {
        SCOPED_TRACE(configure_fails ? "failed configuration" : "configured and used");
        auto opened = lx::WgUapiInterface::create(n, options());
        ASSERT_TRUE(opened.has_value()) << opened.error().msg;
        // create() found a running interface and attached to it. The object therefore has no child
        // process, and its index is the one the link already had.
        EXPECT_FALSE((*opened)->created());
        EXPECT_EQ((*opened)->child_pid(), -1);
        EXPECT_EQ((*opened)->get_luid(), std::to_string(index));
        // The link is registered as managed only while the object lives, as the opposite check
        // after the reset shows.
        EXPECT_TRUE(lx::ManagedLinks::of_process().contains(index));
        if (configure_fails) {
            EXPECT_FALSE((*opened)->configure({"not a key", 51998}).has_value());
        } else {
            ASSERT_TRUE((*opened)->configure({key_text(3), 51998}).has_value());
            ASSERT_TRUE((*opened)->set_addresses({"10.79.0.1/24"}).has_value());
            ASSERT_TRUE((*opened)->up());
        }
        opened->reset();
        // Comparing the index, not just the name, also catches a link that was removed and made
        // again, which would normally get a new number.
        EXPECT_EQ(static_cast<int>(::if_nametoindex(n.c_str())), index);
        EXPECT_EQ(::kill(outside.pid, 0), 0);
        EXPECT_TRUE(lx::UapiClient::answers(sock));
        EXPECT_FALSE(lx::ManagedLinks::of_process().contains(index));
    }
    // Opening a tunnel this process started (as a second object) does not take it over either.
    auto first = lx::WgUapiInterface::create(name("c"), options());
    ASSERT_TRUE(first.has_value()) << first.error().msg;
    auto second = lx::WgUapiInterface::create(name("c"), options());
    ASSERT_TRUE(second.has_value()) << second.error().msg;
    EXPECT_FALSE((*second)->created());
    // The second object goes first and the link must stay. Only the end of the first one removes
    // it.
    second->reset();
    EXPECT_NE(::if_nametoindex(name("c").c_str()), 0u);
    first->reset();
    EXPECT_EQ(::if_nametoindex(name("c").c_str()), 0u);
}

TEST_F(NetnsTest, NameOfAnotherLinkIsNotTaken) {
    const std::string n = name("d");
    // A veth pair takes the name without any UAPI socket behind it, so there is nothing to attach
    // to and create() has to refuse.
    ASSERT_EQ(std::system(("ip link add " + n + " type veth peer name " + n + "p").c_str()), 0);
    auto made = lx::WgUapiInterface::create(n, options());
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().msg.find("already exists"), std::string::npos) << made.error().msg;
    EXPECT_NE(::if_nametoindex(n.c_str()), 0u);  // untouched
    (void)std::system(("ip link del " + n).c_str());
}

TEST_F(NetnsTest, RouteManagerInterfaceRoutesAndBypass) {
    const std::string up = name("u");
    ASSERT_EQ(std::system(("ip link add " + up + " type veth peer name " + up + "p && ip link set " + up + "p up && ip link set " + up + " up && ip addr add 192.0.2.1/24 dev " +
                           up + " && ip route add default via 192.0.2.254 dev " + up + " metric 50")
                              .c_str()),
              0);
    {
        // The block ends the manager's life before the last route check, so that its destructor's
        // work can be seen.
        auto rm = wg::create_route_manager();
        ASSERT_TRUE(rm.has_value());
        auto& m = **rm;
        EXPECT_TRUE(m.on_first_interface().has_value());
        EXPECT_TRUE(m.on_default_route().has_value());

        ASSERT_TRUE(m.add_route(up, "10.9.1.1/16").has_value());
        ASSERT_TRUE(m.add_route(up, "10.9.0.0/16").has_value());  // same route: already there
        EXPECT_NE(run("ip route show dev " + up).find("10.9.0.0/16"), std::string::npos);
        ASSERT_TRUE(m.remove_route(up, "10.9.0.0/16").has_value());
        EXPECT_EQ(run("ip route show dev " + up).find("10.9.0.0/16"), std::string::npos);
        EXPECT_TRUE(m.remove_route(up, "10.9.0.0/16").has_value());  // already gone
        // Unlike a route that is already present or already gone, an unknown interface and an
        // unreadable prefix are errors.
        EXPECT_FALSE(m.add_route("nosuchif0", "10.9.0.0/16").has_value());
        EXPECT_FALSE(m.add_route(up, "not a route").has_value());

        ASSERT_TRUE(m.add_bypass("198.51.100.7").has_value());
        // Repeating a bypass succeeds and leaves a single entry in the list.
        ASSERT_TRUE(m.add_bypass("198.51.100.7").has_value());
        EXPECT_EQ(*m.list_bypass(), (std::vector<std::string>{"198.51.100.7"}));
        // The bypass goes through the gateway and link of the current default route.
        EXPECT_NE(run("ip route show 198.51.100.7").find("via 192.0.2.254 dev " + up), std::string::npos);
        ASSERT_TRUE(m.add_bypass("203.0.113.9").has_value());
        ASSERT_TRUE(m.remove_bypass("198.51.100.7").has_value());
        // Asked for one address, ip lists only a route to exactly that address, so the default
        // route does not appear here.
        EXPECT_EQ(run("ip route show 198.51.100.7"), "");
        EXPECT_TRUE(m.remove_bypass("198.51.100.7").has_value());
        // Removing one bypass, even twice, leaves the other alone.
        EXPECT_EQ(*m.list_bypass(), (std::vector<std::string>{"203.0.113.9"}));

        // No IPv6 default route here: nothing to go around, nothing recorded.
        EXPECT_TRUE(m.add_bypass("2001:db8::7").has_value());
        // The one entry is still 203.0.113.9.
        EXPECT_EQ(m.list_bypass()->size(), 1u);
        // Texts that are no address change nothing and are not listed.
        EXPECT_TRUE(m.add_bypass("").has_value());
        EXPECT_TRUE(m.add_bypass("example.com").has_value());
        EXPECT_EQ(m.list_bypass()->size(), 1u);
    }
    // The manager takes its bypass routes with it.
    EXPECT_EQ(run("ip route show 203.0.113.9"), "");
    (void)std::system(("ip link del " + up).c_str());
}

// A bypass whose route the system already had (here with the protocol our
// routes carry) is not ours: neither removing it nor the manager's end may take
// it away; for "0.0.0.0/0" that would be the system's default route itself.
TEST_F(NetnsTest, RouteManagerLeavesRoutesItDidNotInstall) {
    const std::string up = name("e");
    // Both routes are in place before the manager exists, with gateway, link, metric and protocol
    // chosen so that they cannot be told from bypass routes by looking at them.
    ASSERT_EQ(std::system(("ip link add " + up + " type veth peer name " + up + "p && ip link set " + up +
                           "p up && ip link set " + up + " up && ip addr add 192.0.2.1/24 dev " + up +
                           " && ip route add default via 192.0.2.254 dev " + up +
                           " metric 50 proto static && ip route add 198.51.100.20 via 192.0.2.254 dev " + up +
                           " metric 50 proto static")
                              .c_str()),
              0);
    {
        auto rm = wg::create_route_manager();
        ASSERT_TRUE(rm.has_value());
        auto& m = **rm;
        for (const char* dest : {"0.0.0.0/0", "198.51.100.20"}) {
            SCOPED_TRACE(dest);
            // The request succeeds because the way around the tunnel is there, yet the list stays
            // empty because the manager did not install it. Removing it then succeeds as well and
            // must leave the route alone.
            ASSERT_TRUE(m.add_bypass(dest).has_value());
            EXPECT_TRUE(m.list_bypass()->empty());
            EXPECT_TRUE(m.remove_bypass(dest).has_value());
        }
        EXPECT_NE(run("ip route show default").find("via 192.0.2.254 dev " + up), std::string::npos);
        EXPECT_NE(run("ip route show 198.51.100.20"), "");
        // Both are requested again and not removed, so the manager's destructor is put to the same
        // test as remove_bypass.
        ASSERT_TRUE(m.add_bypass("0.0.0.0/0").has_value());
        ASSERT_TRUE(m.add_bypass("198.51.100.20").has_value());
    }
    EXPECT_NE(run("ip route show default").find("via 192.0.2.254 dev " + up), std::string::npos);
    EXPECT_NE(run("ip route show 198.51.100.20"), "");
    (void)std::system(("ip link del " + up).c_str());
}

// Two tunnels with a peer route to the same prefix: each has its own route, so
// when one goes the other's traffic still has its way into its tunnel.
TEST_F(NetnsTest, RoutesToOnePrefixExistPerInterface) {
    // Declared outside the loop so that both tunnels are alive together. Each is later ended by
    // resetting its own entry.
    std::unique_ptr<lx::WgUapiInterface> tunnels[2];
    const std::string names[2] = {name("p"), name("q")};
    for (int i = 0; i < 2; ++i) {
        auto made = lx::WgUapiInterface::create(names[i], options());
        ASSERT_TRUE(made.has_value()) << made.error().msg;
        tunnels[i] = std::move(*made);
        // No fixed port is asked for, so the two tunnels do not compete for one.
        ASSERT_TRUE(tunnels[i]->configure({key_text(static_cast<std::uint8_t>(10 + i)), std::nullopt}).has_value());
        wg::WgPeerConfig p;
        p.pubkey = key_text(static_cast<std::uint8_t>(20 + i));
        p.allowed_ips = {"10.90.0.0/24", "fd90::/64", "10.91." + std::to_string(i) + ".2/32"};
        ASSERT_TRUE(tunnels[i]->add_peer(p).has_value());
        // Here the link comes up before the addresses are set, the reverse of the order in the
        // lifecycle test.
        ASSERT_TRUE(tunnels[i]->up());
        ASSERT_TRUE(tunnels[i]->set_addresses({"10.91." + std::to_string(i) + ".1/24"}).has_value());
    }
    for (const auto& n : names) {
        // The space after the name stops it from matching a longer name that begins the same way.
        EXPECT_NE(run("ip -4 route show 10.90.0.0/24").find("dev " + n + " "), std::string::npos) << n;
        EXPECT_NE(run("ip -6 route show fd90::/64").find("dev " + n + " "), std::string::npos) << n;
    }
    // Asked again, "already exists" is true for both.
    for (auto& t : tunnels) EXPECT_TRUE(t->set_addresses({}).has_value());

    // The route manager's routes too.
    {
        auto rm = wg::create_route_manager();
        ASSERT_TRUE(rm.has_value());
        for (const auto& n : names) ASSERT_TRUE((*rm)->add_route(n, "10.92.0.0/16").has_value()) << n;
        // The second round asks for routes that exist by now and must succeed for each interface.
        for (const auto& n : names) ASSERT_TRUE((*rm)->add_route(n, "10.92.0.0/16").has_value()) << n;
        // The prefix is the same on both links, so removal has to go by interface too.
        ASSERT_TRUE((*rm)->remove_route(names[0], "10.92.0.0/16").has_value());
        const std::string left = run("ip -4 route show 10.92.0.0/16");
        EXPECT_EQ(left.find("dev " + names[0] + " "), std::string::npos) << left;
        EXPECT_NE(left.find("dev " + names[1] + " "), std::string::npos) << left;
    }

    tunnels[0].reset();
    EXPECT_NE(run("ip -4 route show 10.90.0.0/24").find("dev " + names[1] + " "), std::string::npos);
    // "route get" asks the kernel which way it would really send a packet, which goes further than
    // finding the route in the table.
    EXPECT_NE(run("ip -4 route get 10.90.0.7").find("dev " + names[1] + " "), std::string::npos);
    EXPECT_NE(run("ip -6 route get fd90::7").find("dev " + names[1] + " "), std::string::npos);
}

// Bypass routes lead to the physical network even when a tunnel of ours carries a
// default route of lower metric, and come back when the kernel dropped them.
TEST_F(NetnsTest, BypassAvoidsTunnelsAndIsRestoredWhenAskedAgain) {
    const std::string up = name("v");
    // Kept as a string because it is needed twice, the second time after the link has been down.
    // "replace" works whether or not the route is there.
    const std::string physical_default = "ip route replace default via 192.0.2.254 dev " + up + " metric 50";
    ASSERT_EQ(std::system(("ip link add " + up + " type veth peer name " + up + "p && ip link set " + up +
                           "p up && ip link set " + up + " up && ip addr add 192.0.2.1/24 dev " + up + " && " +
                           physical_default)
                              .c_str()),
              0);
    auto made = lx::WgUapiInterface::create(name("w"), options());
    ASSERT_TRUE(made.has_value()) << made.error().msg;
    auto& tunnel = **made;
    // The kernel accepts a route through a link only while that link is up.
    ASSERT_TRUE(tunnel.up());
    {
        auto rm = wg::create_route_manager();
        ASSERT_TRUE(rm.has_value());
        auto& m = **rm;
        ASSERT_TRUE(m.add_route(name("w"), "0.0.0.0/0").has_value());
        // An ASSERT, because without the tunnel's default route the bypass would have nothing to
        // avoid.
        ASSERT_NE(run("ip route show default").find("dev " + name("w")), std::string::npos);

        ASSERT_TRUE(m.add_bypass("198.51.100.7").has_value());
        // The gateway is the physical one although the tunnel now has a default route as well.
        EXPECT_NE(run("ip route show 198.51.100.7").find("via 192.0.2.254 dev " + up), std::string::npos);
        EXPECT_EQ(*m.list_bypass(), (std::vector<std::string>{"198.51.100.7"}));

        // The physical link goes down and up: the kernel drops its routes.
        ASSERT_EQ(std::system(("ip link set " + up + " down && ip link set " + up + " up && " + physical_default).c_str()),
                  0);
        EXPECT_EQ(run("ip route show 198.51.100.7"), "");
        // The list follows what the kernel still has, so the dropped route disappears from it
        // without any call to remove_bypass.
        EXPECT_TRUE(m.list_bypass()->empty());
        // An earlier request for the same address must not be taken as proof that the route
        // exists. This call has to install it again.
        ASSERT_TRUE(m.add_bypass("198.51.100.7").has_value());
        EXPECT_NE(run("ip route show 198.51.100.7").find("via 192.0.2.254 dev " + up), std::string::npos);
        EXPECT_EQ(*m.list_bypass(), (std::vector<std::string>{"198.51.100.7"}));
        ASSERT_TRUE(m.remove_bypass("198.51.100.7").has_value());
        EXPECT_EQ(run("ip route show 198.51.100.7"), "");
    }
    (void)std::system(("ip link del " + up).c_str());
}

// The one-lookup check says "in use" only for the very route asked about; whatever hides
// it or differs from it sends the caller to the full dump.
TEST_F(NetnsTest, RouteInUseIsTheExactRouteOnly) {
    const std::string up = name("r");
    // "nodad" makes the IPv6 address usable at once, without waiting for duplicate address
    // detection, so routes through its network can be added straight away.
    ASSERT_EQ(std::system(("ip link add " + up + " type veth peer name " + up + "p && ip link set " + up +
                           "p up && ip link set " + up + " up && ip addr add 192.0.2.1/24 dev " + up +
                           " && ip addr add 2001:db8:1::1/64 dev " + up + " nodad")
                              .c_str()),
              0);
    const int oif = static_cast<int>(::if_nametoindex(up.c_str()));
    // These helpers dereference the result of parsing directly, so they are meant for literals
    // known to be valid.
    auto ip = [](const char* text) { return *wg::parse_ip(text); };
    auto prefix = [](const char* text) { return *wg::parse_prefix(text); };
    const lx::RouteParams v4{prefix("198.51.100.7/32"), oif, ip("192.0.2.254"), 50};
    const lx::RouteParams v6{prefix("2001:db8:9::7/128"), oif, ip("2001:db8:1::fe"), 50};
    lx::Rtnl rtnl;
    for (const auto& r : {v4, v6}) {
        const std::string what = r.destination.to_string();
        EXPECT_FALSE(rtnl.route_in_use(r)) << what << ": not there yet";
        // add_route and delete_route return 0 on success.
        ASSERT_EQ(rtnl.add_route(r), 0) << what;
        EXPECT_TRUE(rtnl.route_in_use(r)) << what;
        // The copy differs from the installed route in its metric alone, 51 against 50, and that
        // is enough for a "no".
        auto other_metric = r;
        other_metric.metric = 51;
        EXPECT_FALSE(rtnl.route_in_use(other_metric)) << what;
        auto other_gateway = r;
        // The replacement gateway must be of the same address family as the destination, and it
        // differs from the real one only in its last part.
        other_gateway.gateway = ip(r.destination.address.v6 ? "2001:db8:1::fd" : "192.0.2.253");
        EXPECT_FALSE(rtnl.route_in_use(other_gateway)) << what;
        // The same destination, cheaper, through the same link: ours is there but not picked.
        auto cheaper = r;
        // With metrics 10 and 50 for one destination, the kernel's lookup picks 10, so the answer
        // for the route with 50 is "no" although it is in the table.
        cheaper.metric = 10;
        ASSERT_EQ(rtnl.add_route(cheaper), 0) << what;
        EXPECT_FALSE(rtnl.route_in_use(r)) << what << ": hidden";
        // The metric is part of what identifies a route, so only the cheaper one is deleted and
        // the original is picked again.
        ASSERT_EQ(rtnl.delete_route(cheaper), 0) << what;
        EXPECT_TRUE(rtnl.route_in_use(r)) << what;
        ASSERT_EQ(rtnl.delete_route(r), 0) << what;
        // After the deletion the answer is "no" again, so it reflects the kernel's present state
        // and not an earlier success.
        EXPECT_FALSE(rtnl.route_in_use(r)) << what << ": deleted";
    }
    (void)std::system(("ip link del " + up).c_str());
}

}  // namespace
