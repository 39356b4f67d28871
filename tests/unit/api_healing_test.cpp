// Tunnel healing against the fake backend: a tunnel found broken (announced by the system, by a
// periodic check, or after a failed call) is built again as the client left it; one that keeps
// breaking backs off to `failed`; deleted and found interfaces are never rebuilt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using nlohmann::json;

// Pauses in milliseconds instead of seconds; the check period as a test needs it.
api::HealingSettings fast(std::chrono::milliseconds check_every = 1h) {
    api::HealingSettings s;
    s.check_every = check_every;
    s.pauses = {0ms, 10ms, 20ms, 40ms, 80ms, 160ms, 300ms};
    return s;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class Healing : public ::testing::Test {
protected:
    explicit Healing(api::HealingSettings settings = fast()) : api(HarnessOptions{.healing = settings}) {}

    json health() { return data_of(api.get("/interface/wg0/health")); }
    bool state_is(const std::string& s) { return health().value("state", "") == s; }

    // wg0 as a client leaves it: key and port, two peers, addresses, a route, DNS, running.
    void make_wg0() {
        ASSERT_EQ(api.post("/interface", iface_body("wg0", 51820)).status, 200);
        ASSERT_EQ(api.put("/interface/wg0/ips", {{"ipaddr", {"10.0.0.1/24", "fd00::1/64"}}}).status, 200);
        ASSERT_EQ(api.post("/interface/wg0/peer", {{"pubkey", key_text(1)},
                                                   {"psk", key_text(9)},
                                                   {"endpoint", "192.0.2.7:51820"},
                                                   {"allowed_ips", {"10.0.0.2/32"}},
                                                   {"keepalive", 25}})
                      .status,
                  200);
        ASSERT_EQ(api.post("/interface/wg0/peer", {{"pubkey", key_text(2)}, {"allowed_ips", {"10.0.0.3/32"}}}).status,
                  200);
        ASSERT_EQ(api.post("/interface/wg0/routes", {{"cidr", "198.51.100.0/24"}}).status, 200);
        ASSERT_EQ(api.put("/interface/wg0/dns", {{"dns", {"10.0.0.53"}}}).status, 200);
        ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
        before_ = world.device_peers("wg0");
    }

    // The second device of wg0 holds what the first held, and was told all of it.
    void expect_rebuilt_whole() {
        EXPECT_EQ(world.made("wg0"), 2);
        EXPECT_EQ(world.device_peers("wg0"), before_);
        EXPECT_TRUE(world.device_up("wg0"));
        const auto calls = world.calls();
        EXPECT_THAT(calls, Contains(std::string("wg0.configure(") + kPrivateKey + ",51820)"));
        EXPECT_THAT(calls, Contains("wg0.set_addresses(10.0.0.1/24,fd00::1/64)"));
        EXPECT_THAT(calls, Contains("rm.add_route(wg0,198.51.100.0/24)"));
        EXPECT_THAT(calls, Contains(HasSubstr("dns.set_dns(")));
        auto h = health();
        EXPECT_EQ(h["state"], "running");
        EXPECT_EQ(h["restarts"], 1);
        EXPECT_GT(h["last_fault_at"].get<std::int64_t>(), 0);
        // The interface answers as before.
        EXPECT_EQ(api.get("/interface/wg0/traffic").status, 200);
    }

    ApiHarness api;
    FakeWorld& world = api.world();
    std::map<std::string, wg::WgPeerConfig> before_;
};

TEST_F(Healing, AnAnnouncedFaultIsRebuiltAsTheClientLeftIt) {
    make_wg0();
    world.clear_calls();
    world.announce("wg0", "wireguard-go (pid 42) was killed by signal 9");
    ASSERT_TRUE(eventually([&] { return world.made("wg0") == 2 && state_is("running"); }));
    expect_rebuilt_whole();
    EXPECT_EQ(health()["last_fault"], "wireguard-go (pid 42) was killed by signal 9");
    // The old device went first: its name and port were free for the new one.
    const auto calls = world.calls();
    const auto destroyed = std::find(calls.begin(), calls.end(), "wg0.destroyed()");
    const auto configured = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("wg0.configure("); });
    EXPECT_LT(destroyed, configured);
}

TEST_F(Healing, AFailedCallBringsACheck) {
    make_wg0();
    world.clear_calls();
    world.break_device("wg0", "UAPI socket does not answer");
    world.fail("wg0.get_traffic_stats", wg::WgError::internal("Failed to read traffic counters"));
    EXPECT_EQ(api.get("/interface/wg0/traffic").status, 500);
    world.heal();
    ASSERT_TRUE(eventually([&] { return world.made("wg0") == 2 && state_is("running"); }));
    expect_rebuilt_whole();
}

// A refusal of the client's own input is no fault of the tunnel: nothing is rebuilt.
TEST_F(Healing, AWholeTunnelIsLeftAlone) {
    make_wg0();
    world.announce("wg0", "link wg0 was set down");
    ASSERT_TRUE(eventually([&] { return world.made("wg0") == 2; }));
    world.fail("wg0.get_traffic_stats", wg::WgError::internal("Failed to read traffic counters"));
    EXPECT_EQ(api.get("/interface/wg0/traffic").status, 500);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(world.made("wg0"), 2);
    EXPECT_EQ(health()["restarts"], 1);
}

class PeriodicHealing : public Healing {
protected:
    PeriodicHealing() : Healing(fast(20ms)) {}
};

TEST_F(PeriodicHealing, AFaultNobodyAnnouncedIsFoundByTheChecks) {
    make_wg0();
    world.clear_calls();
    world.break_device("wg0", "its UAPI socket does not answer");
    ASSERT_TRUE(eventually([&] { return world.made("wg0") == 2 && state_is("running"); }));
    expect_rebuilt_whole();
}

TEST_F(Healing, ATunnelThatCannotBeRebuiltBacksOffToFailedAndStaysDeletable) {
    make_wg0();
    world.fail("wg0.configure", wg::WgError::internal("Failed to configure interface: no"));
    const auto start = std::chrono::steady_clock::now();
    world.announce("wg0", "wireguard-go (pid 42) exited with status 1");
    ASSERT_TRUE(eventually([&] { return state_is("failed"); }));
    // Five attempts with pauses of none, 10, 20, 40 and 80 ms between them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    auto h = health();
    EXPECT_GE(h["restarts"].get<int>(), 5);
    EXPECT_THAT(h["last_fault"].get<std::string>(), HasSubstr("rebuild failed: configuring it: Failed to configure"));
    // Requests answer at once with the reason; the daemon stays responsive.
    for (const char* path : {"/interface/wg0/traffic", "/interface/wg0/peer_status", "/interface/wg0/status"}) {
        SCOPED_TRACE(path);
        auto r = api.get(path);
        EXPECT_EQ(r.status, 500);
        EXPECT_THAT(r.body, HasSubstr("Interface wg0 has failed: rebuild failed"));
    }
    EXPECT_EQ(api.post("/interface/wg0/peer", {{"pubkey", key_text(3)}, {"allowed_ips", {"10.0.0.4/32"}}}).status, 500);
    EXPECT_EQ(api.get("/heartbeat").status, 200);
    // The kept configuration still reads as the client left it.
    EXPECT_EQ(api.get("/interface/wg0/peer").status, 200);

    // Rebuilds go on: once one works the interface is back.
    world.heal();
    ASSERT_TRUE(eventually([&] { return state_is("running"); }));
    EXPECT_EQ(world.device_peers("wg0"), before_);

    // Broken for good, then deleted: never brought back.
    world.fail("wg0.configure", wg::WgError::internal("Failed to configure interface: no"));
    world.announce("wg0", "link wg0 was removed");
    ASSERT_TRUE(eventually([&] { return state_is("recovering") || state_is("failed"); }));
    EXPECT_EQ(api.del("/interface/wg0").status, 200);
    const int made = world.made("wg0");
    world.heal();
    std::this_thread::sleep_for(400ms);  // longer than the longest pause
    EXPECT_EQ(world.made("wg0"), made);
    EXPECT_EQ(world.live_interfaces(), 0);
}

// A rebuild under way holds no lock a request waits for, and a deletion meanwhile wins: the
// tunnel it was building is taken down again.
TEST_F(Healing, DeletedWhileBeingRebuilt) {
    make_wg0();
    world.hold("wg0.configure");
    world.announce("wg0", "wireguard-go (pid 42) exited with status 1");
    ASSERT_TRUE(world.wait_held("wg0.configure"));
    const auto asked = std::chrono::steady_clock::now();
    auto r = api.get("/interface/wg0/traffic");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.body, HasSubstr("Interface wg0 is being rebuilt after a fault: wireguard-go (pid 42) exited"));
    EXPECT_EQ(health()["state"], "recovering");
    EXPECT_EQ(api.del("/interface/wg0").status, 200);
    world.release("wg0.configure");
    ASSERT_TRUE(eventually([&] { return world.live_interfaces() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(world.made("wg0"), 2);
    EXPECT_EQ(api.get("/interface/wg0/health").status, 404);
}

TEST_F(Healing, AFoundInterfaceIsReportedNotRebuilt) {
    world.found("wg0");
    ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200);
    world.announce("wg0", "link wg0 was removed");
    ASSERT_TRUE(eventually([&] { return state_is("failed"); }));
    EXPECT_EQ(world.made("wg0"), 1);
    auto h = health();
    EXPECT_EQ(h["restarts"], 0);
    EXPECT_EQ(h["last_fault"], "link wg0 was removed");
    EXPECT_EQ(api.del("/interface/wg0").status, 200);
}

}  // namespace
