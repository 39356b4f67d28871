// The shutdown endpoint against the fake backend: refusals that leave the daemon running, and a
// shutdown that takes every interface down before it answers and then stops the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "api/v1/daemon_constants.hpp"
#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using ::testing::UnorderedElementsAre;

// The accepted code as decimal text, spliced into the raw JSON bodies below so that they follow
// the constant if it changes.
const std::string kMagic = std::to_string(api::v1::kShutdownCode);

// Every test gets its own harness and fake world, because a successful shutdown stops the server
// for good. Requests go out as raw text through shutdown(), which lets a test send broken JSON,
// omit the key or change the content type.
class ShutdownApi : public ::testing::Test {
protected:
    testhttp::Reply shutdown(const std::string& body, bool key = true, const char* type = "application/json") {
        Headers h;
        if (key) h.emplace_back("Authorization", std::string("Bearer ") + kApiKey);
        h.emplace_back("Content-Type", type);
        auto r = testhttp::roundtrip(api.port(), testhttp::request("POST", "/api/v1/shutdown", h, body));
        // A round trip without a reply yields a default Reply, so the caller's status check fails
        // instead of an empty result being dereferenced.
        return r ? *r : testhttp::Reply{};
    }
    // True when the server finished its graceful shutdown within a generous bound.
    bool server_stops() {
        // The async policy forces a real thread. A deferred task would make wait_for() report
        // deferred, which is not ready, and the check would fail at once.
        auto done = std::async(std::launch::async, [this] { api.server().wait(); });
        return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    // Must stay declared before world, which binds to a part of it: members are initialised in
    // declaration order.
    ApiHarness api;
    FakeWorld& world = api.world();
};

TEST_F(ShutdownApi, RefusedRequestsLeaveEverythingRunning) {
    ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200);
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
    // Drops the calls made by the setup, so the wg0.down check at the end sees just what the
    // refused requests caused.
    world.clear_calls();

    struct Case {
        const char* what;
        std::string body;
        bool key;
        const char* type;
        int status;
    };
    // The expected status tells how far a request got. A missing key gives 401 even with the right
    // code, and a body of another content type gives 404. Broken JSON gives 400, and a magic that
    // is absent, text, negative or 4294967296 (2^32, one past the 32-bit range) gives 422. The
    // number 1 decodes, so its 400 comes from the comparison with the code.
    const Case cases[] = {
        {"wrong code", R"({"magic":1})", true, "application/json", 400},
        {"code as text", R"({"magic":")" + kMagic + R"("})", true, "application/json", 422},
        {"negative", R"({"magic":-1})", true, "application/json", 422},
        {"above 32 bits", R"({"magic":4294967296})", true, "application/json", 422},
        {"no code", R"({})", true, "application/json", 422},
        {"not JSON", R"({"magic":)", true, "application/json", 400},
        {"no key", R"({"magic":)" + kMagic + "}", false, "application/json", 401},
        {"not a JSON request", R"({"magic":)" + kMagic + "}", true, "text/plain", 404},
    };
    for (const auto& c : cases) {
        auto r = shutdown(c.body, c.key, c.type);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (std::string(c.what) == "wrong code") {
            // The body check pins this 400 to the wrong code, since broken JSON is answered with
            // the same status.
            EXPECT_EQ(r.body, error_body("Bad Magic Number"));
        }
    }
    EXPECT_FALSE(api.server().stopping());
    EXPECT_EQ(api.get("/heartbeat").status, 200);
    EXPECT_EQ(data_of(api.get("/interface/wg0/status"))["status"], "running");
    EXPECT_TRUE(world.calls("wg0.down").empty());
}

TEST_F(ShutdownApi, EveryInterfaceIsDownAndGoneBeforeTheAnswer) {
    for (const char* name : {"wg0", "wg1", "wg2"}) ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200);
    ASSERT_EQ(api.put("/interface/wg1/status", {{"status", "start"}}).status, 200);
    // A device that will not switch off is removed all the same.
    world.refuse_switch(true);
    world.clear_calls();

    auto r = shutdown(R"({"magic":)" + kMagic + "}");
    // Everything below happened before the answer was written.
    const auto calls = world.calls();
    const int live = world.live_interfaces();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"All is well"})");
    // An exact list in free order: interfaces may go down in any sequence, but an extra or
    // repeated call fails. wg0 and wg2 were never started and still get their down().
    EXPECT_THAT(calls, UnorderedElementsAre("wg0.down()", "wg0.destroyed()", "wg1.down()", "wg1.destroyed()",
                                            "wg2.down()", "wg2.destroyed()"));
    for (const char* name : {"wg0", "wg1", "wg2"}) {
        auto down = std::find(calls.begin(), calls.end(), std::string(name) + ".down()");
        auto gone = std::find(calls.begin(), calls.end(), std::string(name) + ".destroyed()");
        // A missing down() leaves that iterator at the end, so this fails too. A missing
        // destroyed() would pass here and is caught by the list above.
        EXPECT_LT(down, gone) << name;
    }
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(api.interfaces().names().empty());
    // The handler leaves routes, DNS and the route manager alone.
    EXPECT_TRUE(world.calls("rm.").empty());
    EXPECT_TRUE(world.calls("dns.").empty());

    // Waiting comes first: the heartbeat below can only be relied on to fail once the server has
    // finished stopping.
    EXPECT_TRUE(server_stops());
    EXPECT_TRUE(api.server().stopping());
    EXPECT_EQ(api.get("/heartbeat").status, 0);  // nobody listens any more
}

TEST_F(ShutdownApi, WithoutInterfacesTheServerJustStops) {
    auto r = shutdown(R"({"magic":)" + kMagic + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"All is well"})");
    EXPECT_TRUE(server_stops());
    EXPECT_TRUE(world.calls().empty());
}

}  // namespace
