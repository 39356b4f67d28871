// Interface endpoints against the fake backend: creation, listing, status switching and
// deletion, with the library calls each one makes and the order of deletion's effects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InterfaceApi : public ::testing::Test {
protected:
    ApiHarness api;
    FakeWorld& world = api.world();

    void create(const std::string& name, std::optional<int> port = std::nullopt) {
        auto r = api.post("/interface", iface_body(name, port));
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

TEST_F(InterfaceApi, CreateDerivesPublicKeyAndStoresNoPrivateKey) {
    auto body = iface_body("wg0", 51820);
    body["public_key"] = "ignored-by-the-daemon";
    auto r = api.post("/interface", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"ok"})");
    EXPECT_THAT(world.calls(), ElementsAre("rm.on_first_interface()", "lib.create_interface(wg0)",
                                           std::string("wg0.configure(") + kPrivateKey + ",51820)"));

    auto shown = api.get("/interface/wg0");
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, std::string(R"({"status":"ok","data":{"name":"wg0","public_key":")") + kPublicKey +
                              R"(","listen_port":51820}})");
    auto status = api.get("/interface/wg0/status");
    EXPECT_EQ(status.body, R"({"status":"ok","data":{"status":"stopped"}})");
}

TEST_F(InterfaceApi, ListingShowsEveryInterfaceAndOmitsAnAbsentPort) {
    EXPECT_EQ(api.get("/interface").body, R"({"status":"ok","data":[]})");
    create("wg0");
    create("WG0", 1);  // names are case-sensitive
    auto list = data_of(api.get("/interface"));
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    std::map<std::string, nlohmann::json> by_name;
    for (const auto& i : list) by_name[i["name"]] = i;
    EXPECT_EQ(by_name["wg0"], (nlohmann::json{{"name", "wg0"}, {"public_key", kPublicKey}}));
    EXPECT_EQ(by_name["WG0"], (nlohmann::json{{"name", "WG0"}, {"public_key", kPublicKey}, {"listen_port", 1}}));
    // The route manager hears about the first interface only.
    EXPECT_EQ(world.calls("rm.").size(), 1u);
}

TEST_F(InterfaceApi, CreateRefusals) {
    create("wg0");
    world.clear_calls();
    struct Case {
        nlohmann::json body;
        int status;
        std::string message;
    };
    const std::string b64_31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";   // 31 bytes
    const std::string b64_33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";   // 33 bytes
    const Case cases[] = {
        {{{"name", "x"}}, 400, "Cannot create interface without its name nor private key"},
        {{{"name", "x"}, {"private_key", "not*base64*at*all*not*base64*at*all*aaaaaaa="}}, 422,
         "Bad private key: not in b64 format!"},
        {{{"name", "x"}, {"private_key", b64_31}}, 422, "Bad private key: wrong size"},
        {{{"name", "x"}, {"private_key", b64_33}}, 422, "Bad private key: wrong size"},
        {iface_body("wg0"), 409, "Cannot create interface with same name"},
    };
    for (const auto& c : cases) {
        auto r = api.post("/interface", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, error_body(c.message)) << c.body;
    }
    // None of them reached the library, and the store is as before.
    EXPECT_THAT(world.calls(), IsEmpty());
    EXPECT_EQ(api.interfaces().names(), std::vector<std::string>{"wg0"});
    // A body without "name" is refused by the body reader.
    EXPECT_EQ(api.post("/interface", {{"private_key", kPrivateKey}}).status, 422);
}

TEST_F(InterfaceApi, LibraryFailuresDuringCreateLeaveNothingBehind) {
    struct Case {
        const char* op;
        int status;
    };
    for (const Case c : {Case{"on_first_interface", 500}, Case{"create_interface", 500}, Case{"configure", 400}}) {
        SCOPED_TRACE(c.op);
        world.heal();
        world.clear_calls();
        world.fail(c.op, wg::WgError::internal("boom"));
        auto r = api.post("/interface", iface_body("wg0"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, error_body("Internal error: boom"));
        EXPECT_TRUE(api.interfaces().names().empty());
        // A device made before configure failed is released again.
        EXPECT_EQ(world.live_interfaces(), 0);
    }
    EXPECT_THAT(world.calls(), ElementsAre("rm.on_first_interface()", "lib.create_interface(wg0)",
                                           std::string("wg0.configure(") + kPrivateKey + ",-)", "wg0.destroyed()"));
    // The name is free again.
    world.heal();
    create("wg0");
    EXPECT_EQ(world.live_interfaces(), 1);
}

TEST_F(InterfaceApi, StatusSwitchesOnlyWhenTheStateChanges) {
    create("wg0");
    world.clear_calls();
    struct Step {
        const char* ask;
        int status;
        std::string answer;
        std::vector<std::string> calls;
    };
    const Step steps[] = {
        {"start", 200, "running", {"wg0.is_up()", "wg0.up()", "wg0.is_up()"}},
        {"start", 200, "running", {"wg0.is_up()", "wg0.is_up()"}},
        {"stop", 200, "stopped", {"wg0.is_up()", "wg0.down()", "wg0.is_up()"}},
        {"stop", 200, "stopped", {"wg0.is_up()", "wg0.is_up()"}},
        {"Start", 400, "", {}},
        {"", 400, "", {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.ask);
        world.clear_calls();
        auto r = api.put("/interface/wg0/status", {{"status", s.ask}});
        EXPECT_EQ(r.status, s.status);
        if (s.status == 200)
            EXPECT_EQ(r.body, R"({"status":"ok","data":{"status":")" + s.answer + R"("}})");
        else
            EXPECT_EQ(r.body, error_body("Bad Request"));
        EXPECT_EQ(world.calls(), s.calls);
    }
    // The answer follows the state asked for, even when the driver refused it.
    world.refuse_switch(true);
    EXPECT_EQ(data_of(api.put("/interface/wg0/status", {{"status", "start"}}))["status"], "running");
    EXPECT_EQ(data_of(api.get("/interface/wg0/status"))["status"], "running");
}

TEST_F(InterfaceApi, UnknownInterfaceIsNotFound) {
    for (auto [method, path, body] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"GET", "/interface/nope", nullptr},
             {"GET", "/interface/nope/status", nullptr},
             {"PUT", "/interface/nope/status", R"({"status":"start"})"},
             {"DELETE", "/interface/nope", nullptr},
         }) {
        auto r = api.call(method, std::string("/api/v1") + path,
                          body ? std::optional<std::string>(body) : std::nullopt);
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(r.body, error_body("Not found")) << method << " " << path;
    }
    // The status text is checked before the lookup.
    auto r = api.put("/interface/nope/status", {{"status", "Start"}});
    EXPECT_EQ(r.status, 400);
}

TEST_F(InterfaceApi, NamesTravelPercentEncoded) {
    const std::string name = "tun/ä x";
    create(name);
    auto r = api.get("/interface/" + path_escape(name));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(data_of(r)["name"], name);
    EXPECT_EQ(api.del("/interface/" + path_escape(name)).status, 200);
}

TEST_F(InterfaceApi, DeleteRunsItsEffectsInOrder) {
    create("wg0");
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
    ASSERT_EQ(api.post("/interface/wg0/routes", {{"cidr", "10.0.0.0/8"}}).status, 200);
    ASSERT_EQ(api.post("/interface/wg0/peer", {{"pubkey", key_text(1)}, {"allowed_ips", nlohmann::json::array()}})
                  .status,
              200);
    ASSERT_NE(api.metrics().render(), "");
    world.clear_calls();

    auto r = api.del("/interface/wg0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"Ok"})");
    EXPECT_THAT(world.calls(), ElementsAre("rm.on_interface_delete()", "wg0.down()", "wg0.destroyed()"));
    EXPECT_EQ(world.live_interfaces(), 0);
    // The peer's counters and the route set went with it.
    EXPECT_EQ(api.metrics().render(), "");
    EXPECT_FALSE(api.route_store().with_existing_routes("wg0", [](auto&) {}));
    EXPECT_EQ(api.get("/interface/wg0").status, 404);
    EXPECT_EQ(api.get("/interface").body, R"({"status":"ok","data":[]})");

    // A new interface of the same name starts without the old routes.
    create("wg0");
    EXPECT_EQ(api.get("/interface/wg0/routes").body, R"({"status":"ok","data":[]})");
}

TEST_F(InterfaceApi, DeleteOfAnUnknownNameStillCallsTheHookAndDropsItsRouteSet) {
    api.route_store().with_routes("ghost", [](auto& set) { set.insert("10.0.0.0/8"); });
    auto r = api.del("/interface/ghost");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("Not found"));
    EXPECT_THAT(world.calls(), ElementsAre("rm.on_interface_delete()"));
    EXPECT_FALSE(api.route_store().with_existing_routes("ghost", [](auto&) {}));
}

TEST_F(InterfaceApi, FailedDeleteHookChangesNothing) {
    create("wg0");
    ASSERT_EQ(api.post("/interface/wg0/routes", {{"cidr", "10.0.0.0/8"}}).status, 200);
    world.fail("on_interface_delete", wg::WgError::internal("no"));
    world.clear_calls();
    auto r = api.del("/interface/wg0");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Uh-oh. :("));
    EXPECT_THAT(world.calls(), ElementsAre("rm.on_interface_delete()"));
    EXPECT_EQ(api.get("/interface/wg0").status, 200);
    EXPECT_EQ(data_of(api.get("/interface/wg0/routes")), nlohmann::json::array({"10.0.0.0/8"}));
}

// Two creations of one name that overlap: the second must not replace the first.
TEST_F(InterfaceApi, ConcurrentCreationOfOneNameAnswersConflict) {
    world.hold("create_interface");
    auto first = std::async(std::launch::async, [&] { return api.post("/interface", iface_body("wg0", 1)); });
    ASSERT_TRUE(world.wait_held("create_interface"));

    auto second = api.post("/interface", iface_body("wg0", 2));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, error_body("Cannot create interface with same name"));

    world.release("create_interface");
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(world.calls("lib.create_interface").size(), 1u);
    EXPECT_EQ(world.live_interfaces(), 1);
    EXPECT_EQ(data_of(api.get("/interface/wg0"))["listen_port"], 1);
}

// A request that waited for an interface's lock while the interface was deleted answers 404
// and does not touch the removed device.
TEST_F(InterfaceApi, RequestWaitingOnADeletedInterfaceAnswersNotFound) {
    create("wg0");
    world.hold("wg0.down");
    auto deletion = std::async(std::launch::async, [&] { return api.del("/interface/wg0"); });
    ASSERT_TRUE(world.wait_held("wg0.down"));
    // Finds the record, then waits for the lock the deletion holds.
    auto status = std::async(std::launch::async, [&] { return api.get("/interface/wg0/status"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    world.release("wg0.down");

    EXPECT_EQ(deletion.get().status, 200);
    auto r = status.get();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("Not found"));
    EXPECT_TRUE(world.calls("wg0.is_up").empty());
}

// What the daemon answers for a listen port that is taken, whoever holds it.
constexpr const char* kPortTaken =
    "Internal error: Failed to configure interface: UAPI set refused: errno=-98 (Address already in use)";

// The tunnel binds its port only while its link is up, and lets it go late after a down, so
// whether another interface's port looked taken depended on timing. It must not.
TEST_F(InterfaceApi, ListenPortOfAnotherInterfaceIsRefusedWhateverItsStateAndAge) {
    constexpr auto kLinger = std::chrono::microseconds(1000);
    world.model_ports(kLinger);
    struct Case {
        const char* what;
        bool running;
        bool long_before;
    };
    const Case cases[] = {
        {"running, created just before", true, false},
        {"running, created long before", true, true},
        {"stopped, created just before", false, false},
        {"stopped, created long before", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 40; ++round) {
            create("wg0", 51820);
            if (c.running) {
                ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
            }
            if (c.long_before) std::this_thread::sleep_for(3 * kLinger);
            world.clear_calls();
            auto r = api.post("/interface", iface_body("wg1", 51820));
            EXPECT_EQ(r.status, 400) << "round " << round;
            EXPECT_EQ(r.body, error_body(kPortTaken)) << "round " << round;
            // Refused before any device was made for it.
            EXPECT_THAT(world.calls(), IsEmpty()) << "round " << round;
            if (r.status == 200) {
                ASSERT_EQ(api.del("/interface/wg1").status, 200);
            }
            // Deletion frees the port.
            ASSERT_EQ(api.del("/interface/wg0").status, 200);
            std::this_thread::sleep_for(3 * kLinger);
            create("wg1", 51820);
            ASSERT_EQ(api.del("/interface/wg1").status, 200);
            if (r.status != 400) break;  // one report per case
        }
    }
}

TEST_F(InterfaceApi, ListenPortsHeldAndFreed) {
    create("wg0", 51820);
    // Other ports, no port and port 0 (the tunnel picks one) are not in the way.
    create("wg1", 51821);
    create("wg2");
    create("wg3", 0);
    create("wg4", 0);
    EXPECT_EQ(api.post("/interface", iface_body("wg5", 51821)).body, error_body(kPortTaken));
    // The name is checked first.
    EXPECT_EQ(api.post("/interface", iface_body("wg0", 51821)).status, 409);

    // A port another program holds is still the tunnel's refusal, and a failed creation frees
    // the port it claimed.
    world.fail("wg5.configure", wg::WgError::internal(
                                    "Failed to configure interface: UAPI set refused: errno=-98 (Address already in use)"));
    auto r = api.post("/interface", iface_body("wg5", 51822));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body(kPortTaken));
    world.fail("lib.create_interface", wg::WgError::internal("boom"));
    EXPECT_EQ(api.post("/interface", iface_body("wg6", 51823)).status, 500);
    world.heal();
    create("wg6", 51822);
    create("wg7", 51823);
}

// Two creations on one port that overlap: the later one is refused at once, not after the
// first has bound its port.
TEST_F(InterfaceApi, ConcurrentCreationsOnOnePortAnswerOnce) {
    world.hold("create_interface");
    auto first = std::async(std::launch::async, [&] { return api.post("/interface", iface_body("wg0", 51820)); });
    ASSERT_TRUE(world.wait_held("create_interface"));
    auto second = std::async(std::launch::async, [&] { return api.post("/interface", iface_body("wg1", 51820)); });
    const bool answered = second.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    world.release("create_interface");
    ASSERT_TRUE(answered) << "the second creation waited for the first";
    auto r = second.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body(kPortTaken));
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(api.interfaces().names(), std::vector<std::string>{"wg0"});
}

}  // namespace
