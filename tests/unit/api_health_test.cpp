// The per-interface health route and the health record behind it, which the tunnel-healing code
// updates; against the fake backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;

// Drives the HTTP API against a fake backend and checks that an interface's health record reads
// the same on the health route and on the metrics page. Each test starts with a stopped wg0
// created over the API. State then changes either through the status route or by calling
// transitions directly on the record in the live registry, so the next request sees them. The last
// test holds the interface's lock to show that a recovering interface answers from its record
// alone.
class HealthApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200); }
    json health() { return data_of(api.get("/interface/wg0/health")); }
    // Needs wg0 to exist, since the lookup result is used unchecked. Callers fetch the reference
    // afresh instead of keeping it.
    api::v1::health::InterfaceHealth& record() { return api.interfaces().find("wg0")->health; }

    // Must stay above world, which is initialised from it: members are built in declaration order.
    ApiHarness api;
    FakeWorld& world = api.world();
};

TEST_F(HealthApi, NewInterfaceFollowsItsSwitch) {
    // Null and 0 mean no fault so far. Comparing json objects ignores member order, so the raw
    // text is compared as well.
    const json fresh{{"state", "stopped"}, {"restarts", 0}, {"last_fault", nullptr}, {"last_fault_at", 0}};
    auto r = api.get("/interface/wg0/health");
    EXPECT_EQ(r.status, 200);
    // Members in this order.
    EXPECT_EQ(r.body, R"({"status":"ok","data":{"state":"stopped","restarts":0,"last_fault":null,"last_fault_at":0}})");
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
    EXPECT_EQ(health()["state"], "running");
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "stop"}}).status, 200);
    // A start and stop on request is no rebuild: restarts is still 0 afterwards.
    EXPECT_EQ(health(), fresh);
}

TEST_F(HealthApi, Refusals) {
    auto r = api.get("/interface/nope/health");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("Not found"));
    // wg0 still exists here, so the 401 comes from the absent key and not from the lookup.
    EXPECT_EQ(api.call("GET", "/api/v1/interface/wg0/health", std::nullopt, /*key=*/false).status, 401);
    ASSERT_EQ(api.del("/interface/wg0").status, 200);
    EXPECT_EQ(api.get("/interface/wg0/health").status, 404);
}

// The states the healing code moves an interface through, as the route and the page show them.
TEST_F(HealthApi, RebuildsAsTheRouteAndThePageShowThem) {
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
    // Steps build on each other, since the record is not reset between them. Only rebuilding()
    // adds to restarts: 0, 1, 1, 2, 3, 3.
    struct Step {
        const char* what;
        std::function<void(api::v1::health::InterfaceHealth&)> act;
        const char* state;
        int restarts;
        int up;
    };
    const Step steps[] = {
        {"fault", [](auto& h) { h.fault("wireguard-go exited with status 2", 1734567890); h.rebuilding(); },
         "recovering", 1, 0},
        {"rebuilt", [](auto& h) { h.rebuilt(); }, "running", 1, 1},
        {"fails again", [](auto& h) { h.fault("link wg0 went down", 1734567999); h.rebuilding(); }, "recovering", 2, 0},
        {"retry", [](auto& h) { h.rebuilding(); }, "recovering", 3, 0},
        {"gives up", [](auto& h) { h.gave_up(); }, "failed", 3, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.act(record());
        auto h = health();
        EXPECT_EQ(h["state"], s.state);
        EXPECT_EQ(h["restarts"], s.restarts);
        const std::string page = api.get("/prometheus").body;
        // The newline ends the match, so an expected 1 does not also accept 10.
        EXPECT_THAT(page, HasSubstr("interface_restarts_total{interface=\"wg0\"} " + std::to_string(s.restarts) + "\n"));
        EXPECT_THAT(page, HasSubstr("interface_up{interface=\"wg0\"} " + std::to_string(s.up) + "\n"));
    }
    // The retry and giving up keep the latest fault, which had replaced the first one.
    EXPECT_EQ(health()["last_fault"], "link wg0 went down");
    EXPECT_EQ(health()["last_fault_at"], 1734567999);
}

// While the tunnel is being rebuilt its lock may be held for long: the health route and the
// page answer without waiting for it and without asking the tunnel.
TEST_F(HealthApi, RecoveringInterfaceAnswersWithoutItsLock) {
    record().rebuilding();
    auto rec = api.interfaces().find("wg0");
    std::unique_lock held(rec->mutex);
    world.clear_calls();
    auto health_reply = std::async(std::launch::async, [&] { return api.get("/interface/wg0/health"); });
    auto page = std::async(std::launch::async, [&] { return api.get("/prometheus"); });
    const bool answered = health_reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                          page.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Unlock before asserting. Futures from std::async wait in their destructors, so returning
    // early with the lock held would hang on requests that wait for it.
    held.unlock();
    ASSERT_TRUE(answered);
    EXPECT_EQ(data_of(health_reply.get())["state"], "recovering");
    EXPECT_THAT(page.get().body, HasSubstr("interface_up{interface=\"wg0\"} 0\n"));
    EXPECT_THAT(world.calls(), IsEmpty());
}

}  // namespace
