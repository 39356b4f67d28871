// Listen ports through the whole API against real userspace tunnels, inside a network namespace
// made for this run. Needs root, /dev/net/tun and the implementation; skips otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;

std::string implementation() {
    const char* env = std::getenv("WG_USERSPACE_IMPLEMENTATION");
    return env && *env ? env : "/usr/bin/wireguard-go";
}

constexpr const char* kPortTaken =
    "Internal error: Failed to configure interface: UAPI set refused: errno=-98 (Address already in use)";

class ListenPortRoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 ||
            ::access(implementation().c_str(), X_OK) != 0)
            return;
        ns_ = "hvport-" + std::to_string(::getpid());
        home_fd_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (std::system(("ip netns add " + ns_).c_str()) != 0) return;
        const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        // Threads started from here on (the API's) live in the namespace.
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        ::setenv("WG_USERSPACE_IMPLEMENTATION", implementation().c_str(), 1);
        ready_ = std::system("ip link set lo up") == 0;
    }
    static void TearDownTestSuite() {
        if (home_fd_ >= 0) {
            (void)::setns(home_fd_, CLONE_NEWNET);
            ::close(home_fd_);
        }
        if (!ns_.empty()) (void)std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs root, /dev/net/tun and " << implementation();
        HarnessOptions o;
        o.backends = api::platform_backends();
        api_ = std::make_unique<ApiHarness>(o);
    }
    void TearDown() override { api_.reset(); }
    // Names carry the pid: the socket directory is shared by every namespace.
    static std::string name(const char* suffix) { return "hvp" + std::to_string(::getpid() % 100000) + suffix; }

    static inline std::string ns_;
    static inline int home_fd_ = -1;
    static inline bool ready_ = false;
    std::unique_ptr<ApiHarness> api_;
};

// Switching a link on makes the implementation close its socket and bind it again a moment
// later; a creation in that gap got the port and left the first interface unable to receive.
// Nor may a stopped interface's port look free.
TEST_F(ListenPortRoot, PortStaysTakenWhileItsInterfaceStartsOrStops) {
    auto& api = *api_;
    const std::string a = name("a"), b = name("b");
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(api.post("/interface", iface_body(a, 51901)).status, 200);
        const bool stop_first = round % 3 == 2;
        if (stop_first) {
            ASSERT_EQ(api.put("/interface/" + a + "/status", {{"status", "start"}}).status, 200);
            ASSERT_EQ(api.put("/interface/" + a + "/status", {{"status", "stop"}}).status, 200);
        }
        auto start = std::async(std::launch::async, [&] {
            if (!stop_first) std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 0 : 5));
            return stop_first ? 200 : api.put("/interface/" + a + "/status", {{"status", "start"}}).status;
        });
        auto r = api.post("/interface", iface_body(b, 51901));
        EXPECT_EQ(start.get(), 200);
        EXPECT_EQ(r.status, 400) << "round " << round;
        EXPECT_EQ(r.body, error_body(kPortTaken)) << "round " << round;
        if (r.status == 200) {
            ASSERT_EQ(api.del("/interface/" + b).status, 200);
        }
        ASSERT_EQ(api.del("/interface/" + a).status, 200);
        if (r.status != 400) break;
    }
    // Deletion frees the port.
    EXPECT_EQ(api.post("/interface", iface_body(b, 51901)).status, 200);
    EXPECT_EQ(api.del("/interface/" + b).status, 200);
}

// A port another program holds is refused by the implementation, in the same words.
TEST_F(ListenPortRoot, PortOfAnotherProgramIsRefusedAlike) {
    auto& api = *api_;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(51902);
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto r = api.post("/interface", iface_body(name("c"), 51902));
    ::close(fd);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body(kPortTaken));
    EXPECT_EQ(api.get("/interface").body, R"({"status":"ok","data":[]})");
}

}  // namespace
