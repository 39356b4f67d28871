// Interface addresses, per-interface route lists, bypass routes and DNS servers against the
// fake backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

// Each test gets a fresh harness with wg0 created first and wg1 second. That order matters to the
// DNS tests, which expect the fake's identifiers 1001 and 1002. Most checks pair the HTTP answer
// with the fake's call log, since an answer alone does not show whether the backend was reached.
class RoutesDnsApi : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"wg0", "wg1"}) ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200);
        // Drops the calls made while creating the interfaces, so that a test's log starts with its
        // own requests.
        world.clear_calls();
    }
    testhttp::Reply add_route(const std::string& cidr, const std::string& iface = "wg0") {
        return api.post("/interface/" + iface + "/routes", {{"cidr", cidr}});
    }
    // Reads the list back through the API, so tests see what the daemon has stored and not what
    // the fake was told.
    json routes(const std::string& iface = "wg0") { return data_of(api.get("/interface/" + iface + "/routes")); }

    ApiHarness api;
    FakeWorld& world = api.world();
};

TEST_F(RoutesDnsApi, AddressesGoToTheDeviceAsSent) {
    // "not an address" gets a 200 because the handler does not parse the texts. Any refusal has to
    // come from the device.
    auto r = api.put("/interface/wg0/ips", {{"ipaddr", {"10.0.0.1/24", "not an address", "fd00::1/64"}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"Ok"})");
    EXPECT_THAT(world.calls(), ElementsAre("wg0.set_addresses(10.0.0.1/24,not an address,fd00::1/64)"));

    world.fail("set_addresses", wg::WgError::internal("CreateUnicastIpAddressEntry failed"));
    r = api.put("/interface/wg0/ips", {{"ipaddr", {"10.0.0.1/24"}}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Internal error: CreateUnicastIpAddressEntry failed"));
    // json::array() spells out an empty list, since empty braces would make a null value.
    EXPECT_EQ(api.put("/interface/nope/ips", {{"ipaddr", json::array()}}).body, error_body("Not found"));
}

TEST_F(RoutesDnsApi, RouteTextsAreKeptVerbatimPerInterface) {
    // An interface that has had no route yet answers with an empty list and not with an error.
    EXPECT_EQ(api.get("/interface/wg0/routes").body, R"({"status":"ok","data":[]})");
    for (const char* cidr : {"10.0.0.0/8", "10.0.0.0/08", "no network at all"}) {
        auto r = add_route(cidr);
        EXPECT_EQ(r.status, 200) << cidr;
        EXPECT_EQ(r.body, R"({"status":"ok","data":"Ok"})");
    }
    // A duplicate is found by comparing text, which is why "/8" and "/08" could both be added
    // above although they mean the same network.
    auto again = add_route("10.0.0.0/8");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, error_body("Route conflict. cannot add it"));
    EXPECT_EQ(add_route("10.0.0.0/8", "wg1").status, 200);

    // The order of the stored texts is not part of the contract, so it is not checked.
    EXPECT_THAT(routes(), UnorderedElementsAre("10.0.0.0/8", "10.0.0.0/08", "no network at all"));
    EXPECT_THAT(routes("wg1"), ElementsAre("10.0.0.0/8"));
    // Five additions on known interfaces leave four calls: the duplicate was refused before it
    // reached the route manager.
    EXPECT_THAT(world.calls(), ElementsAre("rm.add_route(wg0,10.0.0.0/8)", "rm.add_route(wg0,10.0.0.0/08)",
                                           "rm.add_route(wg0,no network at all)", "rm.add_route(wg1,10.0.0.0/8)"));
    for (auto r : {add_route("1.0.0.0/8", "nope"), api.get("/interface/nope/routes")}) {
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, error_body("Not found"));
    }
}

TEST_F(RoutesDnsApi, OnlyTheExactDefaultRouteTextCallsTheDefaultRouteHook) {
    struct Case {
        const char* cidr;
        bool hook;
    };
    // The texts all differ, so no case runs into the 409 for a route already on wg0. Neither
    // another spelling of the same network nor the IPv6 default route triggers the hook.
    for (const Case c : {Case{"0.0.0.0/0", true}, Case{"0.0.0.0/00", false}, Case{" 0.0.0.0/0", false},
                         Case{"::/0", false}}) {
        SCOPED_TRACE(c.cidr);
        world.clear_calls();
        ASSERT_EQ(add_route(c.cidr).status, 200);
        const std::string add = std::string("rm.add_route(wg0,") + c.cidr + ")";
        if (c.hook) {
            // The hook runs before the route is added, so a failing hook can stop the addition.
            EXPECT_THAT(world.calls(), ElementsAre("rm.on_default_route()", add));
        } else {
            EXPECT_THAT(world.calls(), ElementsAre(add));
        }
    }
}

// A route added while its interface is being deleted must not outlive the interface: a new
// interface of the same name starts with no routes.
TEST_F(RoutesDnsApi, RouteRacingTheDeletionOfItsInterfaceIsNotKept) {
    world.hold("wg0.down");  // the deletion holds the route-manager lock until released
    auto deletion = std::async(std::launch::async, [&] { return api.del("/interface/wg0"); });
    // Makes sure the deletion already has the lock when the route request is sent.
    ASSERT_TRUE(world.wait_held("wg0.down"));
    auto route = std::async(std::launch::async, [&] { return add_route("10.0.0.0/8"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it find wg0 and queue for the lock
    // The deletion has to be let go before get() is called on either future, or the test would
    // wait forever.
    world.release("wg0.down");

    EXPECT_EQ(deletion.get().status, 200);
    auto r = route.get();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, error_body("Not found"));
    // The request found wg0 at first, so it must look again once it has the lock. Otherwise this
    // call would name an interface that is gone.
    EXPECT_TRUE(world.calls("rm.add_route").empty());
    // Reusing the name brings out a leftover: a text still stored under "wg0" would show up in the
    // new interface's list.
    ASSERT_EQ(api.post("/interface", iface_body("wg0")).status, 200);
    EXPECT_EQ(routes(), json::array());
}

TEST_F(RoutesDnsApi, FailedRouteManagerCallsKeepTheTextInTheSet) {
    world.fail("on_default_route", wg::WgError::internal("x"));
    auto r = add_route("0.0.0.0/0");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Internal error: x"));
    // The failed hook ends the request before the route itself is added.
    EXPECT_THAT(world.calls("rm.add_route"), IsEmpty());

    world.fail("add_route", wg::WgError::bad_parameter("y"));
    r = add_route("10.0.0.0/8");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Bad parameter: y"));
    // The text is stored before the route manager is asked and is not taken back on failure.
    // Sending the same route again would therefore meet the duplicate check.
    EXPECT_THAT(routes(), UnorderedElementsAre("0.0.0.0/0", "10.0.0.0/8"));
}

TEST_F(RoutesDnsApi, RouteRemoval) {
    ASSERT_EQ(add_route("10.0.0.0/8").status, 200);
    ASSERT_EQ(add_route("192.168.0.0/16").status, 200);
    world.clear_calls();

    // %2F keeps the CIDR in one path segment. It is decoded before the lookup, as the logged call
    // shows.
    auto r = api.del("/interface/wg0/routes/10.0.0.0%2F8");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"Ok"})");
    EXPECT_THAT(world.calls(), ElementsAre("rm.remove_route(wg0,10.0.0.0/8)"));

    // The platform's manager cannot remove routes: the answer says so, the text is gone anyway.
    world.fail("remove_route", wg::WgError::internal("Not implemented yet"));
    r = api.del("/interface/wg0/routes/192.168.0.0%2F16");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Internal error: Not implemented yet"));
    EXPECT_EQ(routes(), json::array());

    struct Case {
        const char* path;
        int status;
        const char* message;
    };
    // The first case repeats the removal that just failed and gets 404, which confirms that the
    // text is gone. The messages tell a missing route from a missing interface.
    for (const Case c : {Case{"/interface/wg0/routes/192.168.0.0%2F16", 404, "CIDR not found"},
                         Case{"/interface/wg1/routes/10.0.0.0%2F8", 404, "CIDR not found"},  // never had a set
                         Case{"/interface/nope/routes/10.0.0.0%2F8", 404, "IFace not found"}}) {
        auto rr = api.del(c.path);
        EXPECT_EQ(rr.status, c.status) << c.path;
        EXPECT_EQ(rr.body, error_body(c.message)) << c.path;
    }
    // An unescaped slash makes the path longer: no route matches.
    EXPECT_EQ(api.del("/interface/wg0/routes/10.0.0.0/8").status, 404);
    // The body is not JSON, so this 404 comes from the router and not from a handler, which would
    // answer with the usual error object.
    EXPECT_EQ(api.del("/interface/wg0/routes/10.0.0.0/8").header("content-type").find("json"), std::string::npos);
}

TEST_F(RoutesDnsApi, BypassRoutesGoStraightToTheRouteManager) {
    // The empty address is accepted and passed on, as the bare rm.add_bypass() in the log below
    // shows. The handler does not check the text.
    for (const char* addr : {"203.0.113.5", ""}) {
        auto r = api.post("/route/bypass", {{"addr", addr}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"status":"ok","data":"ok"})");
    }
    // Still empty after two additions: the list is whatever the route manager reports, and the
    // daemon keeps no copy of its own.
    EXPECT_EQ(api.get("/route/bypass").body, R"({"status":"ok","data":[]})");
    world.set_bypass_list({"203.0.113.5", "198.51.100.0/24"});
    EXPECT_EQ(api.get("/route/bypass").body, R"({"status":"ok","data":["203.0.113.5","198.51.100.0/24"]})");
    EXPECT_EQ(api.del("/route/bypass/198.51.100.0%2F24").body, R"({"status":"ok","data":"ok"})");
    EXPECT_EQ(api.del("/route/bypass/never-added").status, 200);
    EXPECT_EQ(api.del("/route/bypass/198.51.100.0/24").status, 404);
    // Seven requests reached a handler's path or missed it, and six calls are logged: the delete
    // with the unescaped slash matched no route.
    EXPECT_THAT(world.calls(), ElementsAre("rm.add_bypass(203.0.113.5)", "rm.add_bypass()", "rm.list_bypass()",
                                           "rm.list_bypass()", "rm.remove_bypass(198.51.100.0/24)",
                                           "rm.remove_bypass(never-added)"));

    // Each fault carries the name of its operation as text, so the answers below show which call
    // failed.
    for (const char* op : {"add_bypass", "list_bypass", "remove_bypass"}) world.fail(op, wg::WgError::internal(op));
    EXPECT_EQ(api.post("/route/bypass", {{"addr", "x"}}).body, error_body("Internal error: add_bypass"));
    EXPECT_EQ(api.get("/route/bypass").body, error_body("Internal error: list_bypass"));
    EXPECT_EQ(api.del("/route/bypass/x").body, error_body("Internal error: remove_bypass"));
}

TEST_F(RoutesDnsApi, BypassRoutesWorkWithoutInterfaces) {
    // With both interfaces gone, a bypass handler that looked one up would fail here.
    ASSERT_EQ(api.del("/interface/wg0").status, 200);
    ASSERT_EQ(api.del("/interface/wg1").status, 200);
    EXPECT_EQ(api.post("/route/bypass", {{"addr", "192.0.2.1"}}).status, 200);
    EXPECT_EQ(api.get("/route/bypass").status, 200);
    EXPECT_EQ(api.del("/route/bypass/192.0.2.1").status, 200);
}

TEST_F(RoutesDnsApi, DnsServersAreParsedThenSetOnAWorker) {
    // The upper-case DB8 comes back in lower case in the logged call, which shows that the texts
    // were parsed into addresses and not passed through.
    auto r = api.put("/interface/wg1/dns", {{"dns", {"1.1.1.1", "2001:DB8::53"}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"ok"})");
    auto calls = world.calls();
    // Fatal on purpose, because the two lines after it index into the list.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "wg1.get_luid()");
    // wg1 is the second device the fake made.
    EXPECT_EQ(calls[1], "dns.set_dns(1002,[1.1.1.1,2001:db8::53])");

    world.clear_calls();
    EXPECT_EQ(api.put("/interface/wg0/dns", {{"dns", json::array()}}).status, 200);
    // An empty list is a valid request and reaches the monitor as such. It is not turned into a
    // reset.
    EXPECT_THAT(world.calls("dns."), ElementsAre("dns.set_dns(1001,[])"));

    // One bad entry: nothing is set.
    world.clear_calls();
    for (const char* bad : {"resolver.example", "1.1.1.1:53", "10.0.0.0/8"}) {
        r = api.put("/interface/wg0/dns", {{"dns", {"9.9.9.9", bad}}});
        EXPECT_EQ(r.status, 422) << bad;
        EXPECT_EQ(r.body, error_body("invalid IP address syntax"));
    }
    EXPECT_THAT(world.calls("dns."), IsEmpty());
}

TEST_F(RoutesDnsApi, DnsAnswers) {
    // The monitor's own failure is logged, not answered.
    world.fail_dns("set_dns", wg::DnsError{wg::DnsErrorKind::SetServers, "refused"});
    world.fail_dns("reset_dns", wg::DnsError{wg::DnsErrorKind::UpdatePolicy, std::nullopt});
    EXPECT_EQ(api.put("/interface/wg0/dns", {{"dns", {"1.1.1.1"}}}).body, R"({"status":"ok","data":"ok"})");
    world.clear_calls();
    auto r = api.del("/interface/wg1/dns");
    EXPECT_EQ(r.body, R"({"status":"ok","data":"ok"})");
    // The interface is looked up and its identifier read, although the reset itself takes no
    // argument.
    EXPECT_THAT(world.calls(), ElementsAre("wg1.get_luid()", "dns.reset_dns()"));

    // A job that blows up on the worker.
    world.throw_in("set_dns");
    world.throw_in("reset_dns");
    r = api.put("/interface/wg0/dns", {{"dns", {"1.1.1.1"}}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("panic"));
    EXPECT_EQ(api.del("/interface/wg0/dns").body, error_body("panic"));

    // The faults are still armed, so a 404 here shows that the interface is looked up before any
    // job reaches the worker.
    for (auto rr : {api.put("/interface/nope/dns", {{"dns", {"1.1.1.1"}}}), api.del("/interface/nope/dns")}) {
        EXPECT_EQ(rr.status, 404);
        EXPECT_EQ(rr.body, error_body("Not found"));
    }
}

}  // namespace
