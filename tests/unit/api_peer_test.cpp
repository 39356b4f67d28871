// Peer endpoints against the fake backend: address allocation, the allowed-IP check, endpoint
// bypass, counters, and what a failed creation or deletion leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;

// The empty default for the allowed list is a valid request: the allowed-IP check has nothing to
// refuse in it, so tests that are not about addresses can leave it out.
json peer(const std::string& key, json allowed = json::array()) {
    return json{{"pubkey", key}, {"allowed_ips", std::move(allowed)}};
}
json autoalloc_peer(const std::string& key) {
    auto p = peer(key, json::array({"192.168.7.0/24"}));
    p["autoalloc"] = true;
    return p;
}

// Google Test builds a new fixture for each test, so each starts with its own harness, call log
// and number pool, and the first number allocated is 2. Two interfaces are present so that tests
// can separate what is kept per interface (peers, counters) from what is shared (the number pool).
class PeerApi : public ::testing::Test {
protected:
    // Derived fixtures pass smaller pool limits through here, because the harness is built with
    // the fixture, before SetUp sends the first request.
    explicit PeerApi(HarnessOptions o = {}) : api(o) {}
    void SetUp() override {
        for (const char* name : {"wg0", "wg1"}) ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200);
        // Creating the interfaces is logged too. Without this reset, the tests that compare the
        // whole call log would see those calls first.
        world.clear_calls();
    }
    testhttp::Reply add(const json& body, const std::string& iface = "wg0") {
        return api.post("/interface/" + iface + "/peer", body);
    }

    ApiHarness api;
    // Members are initialised in declaration order, so this reference must stay below the harness
    // it is taken from.
    FakeWorld& world = api.world();
};

TEST_F(PeerApi, AutoallocReplacesAllowedIpsAndEveryAnswerShowsTheStoredPeer) {
    const std::string key = key_text(1), psk = key_text(2);
    auto body = autoalloc_peer(key);
    body["psk"] = psk;
    body["endpoint"] = "192.0.2.7:443";
    body["keepalive"] = 25;
    body["autoalloc_v4"] = 77;  // replaced by the daemon's choice
    auto r = add(body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as raw text, so the order and spelling of the fields are pinned as well as their
    // values. Number 2 appears in both addresses and in both autoalloc fields, and the client's 77
    // is gone.
    const std::string stored = R"({"pubkey":")" + key + R"(","psk":")" + psk +
                               R"(","endpoint":"192.0.2.7:443","allowed_ips":["10.0.0.2/32",)"
                               R"("fd92:6943:1c6e:96bc::0:2/128"],"keepalive":25,"autoalloc":true,)"
                               R"("autoalloc_v4":2,"autoalloc_v6":2})";
    EXPECT_EQ(r.body, R"({"status":"ok","data":)" + stored + "}");
    // The bypass gets the host without its port and comes before the device call. ElementsAre
    // checks the order and also that nothing else was called.
    EXPECT_THAT(world.calls(), ElementsAre("rm.add_bypass(192.0.2.7)", "wg0.add_peer(" + key + ")"));
    EXPECT_EQ(world.device_peers("wg0").at(key),
              (wg::WgPeerConfig{key, psk, "192.0.2.7:443", {"10.0.0.2/32", "fd92:6943:1c6e:96bc::0:2/128"}, 25}));

    // A key may contain a slash, which would split the path into more segments, so keys are
    // escaped wherever they go into a URL.
    EXPECT_EQ(api.get("/interface/wg0/peer/" + path_escape(key)).body, R"({"status":"ok","data":)" + stored + "}");
    EXPECT_EQ(api.get("/interface/wg0/peer").body, R"({"status":"ok","data":[)" + stored + "]}");

    // The next peer, on any interface, gets the next pair.
    auto next = data_of(add(autoalloc_peer(key_text(3)), "wg1"));
    EXPECT_EQ(next["allowed_ips"], json::array({"10.0.0.3/32", "fd92:6943:1c6e:96bc::0:3/128"}));
    EXPECT_EQ(next["autoalloc_v4"], 3);
    EXPECT_EQ(next["autoalloc_v6"], 3);
}

TEST_F(PeerApi, AllowedIpsCheckLooksForAPrefixAnywhereInEachEntry) {
    struct Case {
        std::vector<std::string> allowed;
        int status;
    };
    const Case cases[] = {
        {{}, 200},
        {{"10.0.0.0/8"}, 200},
        {{"foo 10.1.2.3/24 bar"}, 200},
        {{"::1/128", "fe80::1/64"}, 200},
        {{"a/1"}, 200},           // a hex digit counts as an address character
        {{"10.0.0.0/8junk"}, 200},
        {{"10.1.2.3"}, 422},
        {{"::1"}, 422},
        {{"g/1"}, 422},
        {{"10.0.0.0/"}, 422},
        {{"/24"}, 422},
        {{""}, 422},
        {{"10.0.0.0/8", "nope"}, 422},  // one bad entry refuses the whole list
    };
    // Each case needs a fresh key, here 101 and up, since a key already stored on wg0 would be
    // answered with 409.
    std::uint32_t n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.allowed));
        auto r = add(peer(key_text(++n), c.allowed));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 422) {
            EXPECT_EQ(r.body, error_body("allowed_ips contains non-CIDR formatted entry"));
        } else {
            // Handed to the device as sent; only the device parses them.
            EXPECT_EQ(world.device_peers("wg0").at(key_text(n)).allowed_ips, c.allowed);
        }
    }
    // Checked before the lookup and before allocation, even though autoalloc would replace it.
    auto p = autoalloc_peer(key_text(1));
    p["allowed_ips"] = json::array({"10.1.2.3"});
    // 422 instead of 404 for an interface that does not exist shows that the list is checked
    // before the lookup.
    EXPECT_EQ(add(p, "nope").status, 422);
    EXPECT_EQ(add(p).status, 422);
    // The peers accepted above did not ask for allocation, so a count of zero means the two
    // refused requests took no number.
    EXPECT_EQ(api.ip_store().used_v4(), 0u);
}

TEST_F(PeerApi, EndpointHostIsBypassedBeforeTheDeviceSeesThePeer) {
    struct Case {
        const char* endpoint;
        const char* host;
        int status;
    };
    // Brackets around an IPv6 host are stripped along with the port: "[2001:db8::1]:51820" is
    // bypassed as 2001:db8::1.
    const Case cases[] = {
        {"192.0.2.7:443", "192.0.2.7", 200},
        {"[2001:db8::1]:51820", "2001:db8::1", 200},
        {"[::1]:5", "::1", 200},
        // No port: the whole text is the host, and the device refuses the endpoint after the
        // bypass is in place.
        {"192.0.2.9", "192.0.2.9", 500},
    };
    std::uint32_t n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        world.clear_calls();
        auto body = peer(key_text(++n));
        body["endpoint"] = c.endpoint;
        auto r = add(body);
        EXPECT_EQ(r.status, c.status);
        // The same two calls are expected for accepted and refused endpoints, because the fake
        // logs add_peer even when it then refuses the peer.
        EXPECT_THAT(world.calls(),
                    ElementsAre(std::string("rm.add_bypass(") + c.host + ")", "wg0.add_peer(" + key_text(n) + ")"));
        if (c.status == 500) {
            EXPECT_EQ(r.body, error_body("Bad parameter: Invalid endpoint address"));
        }
    }
    // Without an endpoint the route manager is not asked.
    world.clear_calls();
    ASSERT_EQ(add(peer(key_text(99))).status, 200);
    // The log is filtered to the route manager, as the device call for this peer is still
    // recorded.
    EXPECT_THAT(world.calls("rm."), IsEmpty());
}

TEST_F(PeerApi, OneKeyOncePerInterface) {
    const std::string key = key_text(5);
    ASSERT_EQ(add(peer(key)).status, 200);
    auto again = add(peer(key));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, error_body("Conflict"));
    // The same key is accepted on wg1, so a peer is identified by interface and key together.
    EXPECT_EQ(add(peer(key), "wg1").status, 200);
    // Each interface has its own pair of counters.
    const std::string page = api.metrics().render();
    for (const char* family : {"peer_rx", "peer_tx"})
        for (const char* iface : {"wg0", "wg1"})
            EXPECT_THAT(page, HasSubstr(std::string(family) + "{interface=\"" + iface + "\",pubk=\"" + key + "\"} 0\n"));
}

TEST_F(PeerApi, UnknownInterfaceOrPeerIsNotFound) {
    const std::string key = key_text(7);
    // The first four requests name an unknown interface and the last two an unknown peer on wg0.
    // Both kinds get the same answer, so a client cannot tell them apart by the body.
    for (auto r : {add(peer(key), "nope"), api.get("/interface/nope/peer"),
                   api.get("/interface/nope/peer/" + path_escape(key)), api.del("/interface/nope/peer/" + path_escape(key)),
                   api.get("/interface/wg0/peer/" + path_escape(key)), api.del("/interface/wg0/peer/" + path_escape(key))}) {
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, error_body("Not found"));
    }
    // A known interface without peers is not an error: it answers 200-style data with an empty
    // list.
    EXPECT_EQ(api.get("/interface/wg0/peer").body, R"({"status":"ok","data":[]})");
}

TEST_F(PeerApi, DeviceRefusalsReachTheClient) {
    auto bad_psk = peer(key_text(1));
    bad_psk["psk"] = "c2hvcnQ=";
    auto r = add(bad_psk);
    // A malformed key is found by the device, so it is answered with 500 and the device's own
    // text, unlike a malformed allowed IP, which is refused with 422 before the device is reached.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Bad parameter: Invalid psk format"));

    auto bad_key = peer("not a key");
    r = add(bad_key);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Bad parameter: Invalid privkey format"));
    // Neither peer was stored nor counted.
    EXPECT_EQ(api.get("/interface/wg0/peer").body, R"({"status":"ok","data":[]})");
    EXPECT_EQ(api.metrics().render(), "");
}

// Numbers taken for a creation that then fails go back to the pool.
TEST_F(PeerApi, FailedCreationGivesItsNumbersBack) {
    auto& pool = api.ip_store();
    struct Case {
        const char* op;
        bool with_endpoint;
        std::string message;
    };
    // The two faults hit different stages. The device's error text is passed on to the client,
    // while a bypass error is replaced by a fixed message, so "device gone" does not appear in the
    // second answer.
    for (const Case& c : {Case{"add_peer", false, "Internal error: device gone"},
                         Case{"add_bypass", true, "Failed to bypass peer endpt"}}) {
        SCOPED_TRACE(c.op);
        world.heal();
        // Clearing in each round leaves just the second round's calls for the check after the
        // loop.
        world.clear_calls();
        world.fail(c.op, wg::WgError::internal("device gone"));
        auto body = autoalloc_peer(key_text(1));
        // Without an endpoint add_bypass would not be called, and the injected fault would never
        // be met.
        if (c.with_endpoint) body["endpoint"] = "192.0.2.1:1";
        auto r = add(body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, error_body(c.message));
        EXPECT_EQ(pool.used_v4(), 0u);
        EXPECT_EQ(pool.used_v6(), 0u);
        EXPECT_EQ(api.metrics().render(), "");
        EXPECT_EQ(api.get("/interface/wg0/peer").body, R"({"status":"ok","data":[]})");
    }
    // The bypass failure stopped the creation before the device.
    EXPECT_THAT(world.calls(), ElementsAre("rm.add_bypass(192.0.2.1)"));

    world.heal();
    auto ok = data_of(add(autoalloc_peer(key_text(1))));
    // The number is read from the answer and not assumed to be 2, because the test is about what
    // is in use and not about which number follows a released one.
    EXPECT_TRUE(pool.in_use_v4(ok["autoalloc_v4"].get<std::uint32_t>()));
    EXPECT_EQ(pool.used_v4(), 1u);
}

TEST_F(PeerApi, DeleteRemovesCountersAndGivesNumbersBack) {
    const std::string key = key_text(1, 0xFF);  // "////..." : the path carries it as %2F
    // Guards the test's own premise: without a slash in the key, the escaped path would prove
    // nothing.
    ASSERT_NE(key.find('/'), std::string::npos);
    auto created = data_of(add(autoalloc_peer(key)));
    ASSERT_FALSE(created.is_null());
    // A second peer on the same interface shows that deletion drops the counters of one key and
    // not those of the whole interface.
    ASSERT_EQ(add(peer(key_text(2))).status, 200);
    world.clear_calls();

    auto r = api.del("/interface/wg0/peer/" + path_escape(key));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":"Peer removed"})");
    EXPECT_THAT(world.calls(), ElementsAre("wg0.remove_peer(" + key + ")"));
    EXPECT_FALSE(world.device_peers("wg0").contains(key));
    // 2 is the number the first allocation of a new pool gives, so this is the deleted peer's own
    // number.
    EXPECT_FALSE(api.ip_store().in_use_v4(2));
    EXPECT_FALSE(api.ip_store().in_use_v6(2));
    const std::string page = api.metrics().render();
    EXPECT_THAT(page, ::testing::Not(HasSubstr(key)));
    EXPECT_THAT(page, HasSubstr(key_text(2)));
    EXPECT_EQ(api.del("/interface/wg0/peer/" + path_escape(key)).status, 404);
}

TEST_F(PeerApi, FailedDeviceRemovalStillForgetsThePeerButKeepsItsNumbers) {
    const std::string key = key_text(1);
    ASSERT_EQ(add(autoalloc_peer(key)).status, 200);
    world.fail("remove_peer", wg::WgError::internal("WireGuardSetConfiguration failed"));
    auto r = api.del("/interface/wg0/peer/" + path_escape(key));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Internal error: WireGuardSetConfiguration failed"));
    // The peer is forgotten although the device refused, so a repeated delete finds nothing and
    // cannot reach the device again.
    EXPECT_EQ(api.get("/interface/wg0/peer/" + path_escape(key)).status, 404);
    EXPECT_EQ(api.del("/interface/wg0/peer/" + path_escape(key)).status, 404);
    EXPECT_EQ(api.metrics().render(), "");
    EXPECT_TRUE(api.ip_store().in_use_v4(2));
    EXPECT_TRUE(api.ip_store().in_use_v6(2));
}

// Numbers a client writes itself reserve nothing, and deleting that peer frees nobody's number.
TEST_F(PeerApi, ClientChosenNumbersAreEchoedButNeverReleased) {
    ASSERT_EQ(data_of(add(autoalloc_peer(key_text(1))))["autoalloc_v4"], 2);
    auto p = peer(key_text(2), json::array({"10.9.0.0/16"}));
    p["autoalloc"] = false;
    p["autoalloc_v4"] = 2;
    p["autoalloc_v6"] = 2;
    // Both peers now show number 2, but the pool counts one user: the first peer, whose number was
    // allocated. Release must follow who allocated, not what the stored fields say, or deleting
    // the second peer would free the first one's address.
    auto echoed = data_of(add(p));
    EXPECT_EQ(echoed["allowed_ips"], json::array({"10.9.0.0/16"}));
    EXPECT_EQ(echoed["autoalloc_v4"], 2);
    EXPECT_EQ(api.ip_store().used_v4(), 1u);
    ASSERT_EQ(api.del("/interface/wg0/peer/" + path_escape(key_text(2))).status, 200);
    EXPECT_TRUE(api.ip_store().in_use_v4(2));
    EXPECT_TRUE(api.ip_store().in_use_v6(2));
}

// A creation that waited for the interface lock while the interface was deleted stores no
// peer and leaves no counters behind.
TEST_F(PeerApi, CreationWaitingOnADeletedInterfaceLeavesNoCounters) {
    world.hold("wg0.down");
    auto deletion = std::async(std::launch::async, [&] { return api.del("/interface/wg0"); });
    // Waiting until the deletion is stopped inside the device call makes sure it is under way
    // before the creation starts.
    ASSERT_TRUE(world.wait_held("wg0.down"));
    auto creation = std::async(std::launch::async, [&] { return add(autoalloc_peer(key_text(1))); });
    // Gives the creation time to find wg0 and queue behind the deletion. Without the pause, its
    // 404 could come from a plain lookup after the interface was gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Must come before the two get() calls, which would otherwise wait for a deletion that is
    // still held.
    world.release("wg0.down");

    EXPECT_EQ(deletion.get().status, 200);
    EXPECT_EQ(creation.get().status, 404);
    EXPECT_TRUE(world.calls("wg0.add_peer").empty());
    EXPECT_EQ(api.metrics().render(), "");
    EXPECT_EQ(api.ip_store().used_v4(), 0u);
}

class SmallPoolPeerApi : public PeerApi {
protected:
    // The pair holds the highest IPv4 and IPv6 numbers. Allocation starts at 2, so a limit of 3
    // leaves room for two peers, numbers 2 and 3.
    SmallPoolPeerApi() : PeerApi(HarnessOptions{2, std::pair<std::uint32_t, std::uint64_t>{3, 1000}}) {}
};

TEST_F(SmallPoolPeerApi, ExhaustedPoolAnswersNotAcceptable) {
    EXPECT_EQ(add(autoalloc_peer(key_text(1))).status, 200);
    EXPECT_EQ(add(autoalloc_peer(key_text(2))).status, 200);
    auto r = add(autoalloc_peer(key_text(3)));
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body, error_body("Resource not available"));
    EXPECT_TRUE(world.calls("wg0.add_peer(" + key_text(3)).empty());
    // Deleting a peer makes room again, and its number comes round after the wrap.
    ASSERT_EQ(api.del("/interface/wg0/peer/" + path_escape(key_text(1))).status, 200);
    auto again = data_of(add(autoalloc_peer(key_text(3))));
    // After 2 and 3 were given out, the search passes the limit, starts over and finds the
    // released 2.
    EXPECT_EQ(again["autoalloc_v4"], 2);
    EXPECT_EQ(again["allowed_ips"][0], "10.0.0.2/32");
}

class SmallV6PoolPeerApi : public PeerApi {
protected:
    // Here IPv6 is the tight side: with a limit of 2, a single peer uses it up while IPv4 numbers
    // are still plentiful.
    SmallV6PoolPeerApi() : PeerApi(HarnessOptions{2, std::pair<std::uint32_t, std::uint64_t>{1000, 2}}) {}
};

TEST_F(SmallV6PoolPeerApi, ExhaustedIpv6GivesTheIpv4NumberBack) {
    EXPECT_EQ(add(autoalloc_peer(key_text(1))).status, 200);
    EXPECT_EQ(add(autoalloc_peer(key_text(2))).status, 406);
    // The first peer holds 2 in both families. The second finds no IPv6 number, so the creation
    // fails as a whole and its IPv4 number must not stay taken, which leaves one in use on each
    // side.
    EXPECT_EQ(api.ip_store().used_v4(), 1u);
    EXPECT_EQ(api.ip_store().used_v6(), 1u);
}

}  // namespace
