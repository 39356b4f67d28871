// PUT /interface/<id>/peers against the fake backend: only what differs reaches the tunnel, in
// one call; a list that fails any check changes nothing; a refused call leaves the records as
// the tunnel holds them.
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
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

json peer(const std::string& key, json allowed = json::array({"10.9.0.0/24"})) {
    return json{{"pubkey", key}, {"allowed_ips", std::move(allowed)}};
}
json autoalloc_peer(const std::string& key) {
    auto p = peer(key, json::array());
    p["autoalloc"] = true;
    return p;
}
json with(json p, const char* member, json value) {
    p[member] = std::move(value);
    return p;
}

class PeerSync : public ::testing::Test {
protected:
    explicit PeerSync(HarnessOptions o = {}) : api(o) {}
    void SetUp() override {
        for (const char* name : {"wg0", "wg1"}) ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200);
    }
    testhttp::Reply sync(const json& peers, const std::string& iface = "wg0") {
        return api.put("/interface/" + iface + "/peers", json{{"peers", peers}});
    }
    testhttp::Reply add(const json& body) { return api.post("/interface/wg0/peer", body); }
    // Keys the records and the device hold; they must always agree.
    std::set<std::string> held(const std::string& iface = "wg0") {
        std::set<std::string> keys;
        for (const auto& p : data_of(api.get("/interface/" + iface + "/peer"))) keys.insert(p["pubkey"]);
        std::set<std::string> device;
        for (const auto& [k, _] : world.device_peers(iface)) device.insert(k);
        EXPECT_EQ(keys, device) << "records and device disagree";
        return keys;
    }

    ApiHarness api;
    FakeWorld& world = api.world();
};

// Two peers kept (one of them with automatic addresses, listed without them), one changed,
// one removed, two added: one tunnel call with exactly the differences.
TEST_F(PeerSync, OnlyDifferencesReachTheTunnelInOneCall) {
    const auto a = key_text(1), b = key_text(2), c = key_text(3), d = key_text(4), e = key_text(5), f = key_text(6);
    ASSERT_EQ(add(with(peer(a), "endpoint", "192.0.2.1:51820")).status, 200);
    auto b_created = data_of(add(autoalloc_peer(b)));
    auto c_created = data_of(add(autoalloc_peer(c)));
    ASSERT_EQ(add(peer(d)).status, 200);
    world.clear_calls();

    auto r = sync(json::array({with(with(peer(a), "endpoint", "192.0.2.1:51820"), "allowed_ips",
                                    json::array({"10.9.1.0/24"})),
                               autoalloc_peer(b), peer(d), autoalloc_peer(e),
                               with(peer(f), "endpoint", "[2001:db8::7]:51820")}));
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = data_of(r);
    EXPECT_EQ(answer["added"], 2);
    EXPECT_EQ(answer["changed"], 1);
    EXPECT_EQ(answer["removed"], 1);
    EXPECT_EQ(answer["unchanged"], 2);
    // Only the new endpoint is bypassed; the tunnel sees the removal and the three peers that differ.
    EXPECT_THAT(world.calls(), ElementsAre("rm.list_bypass()", "rm.add_bypass(2001:db8::7)",
                                           "wg0.apply_peer_changes(-" + c + ",+" + a + ",+" + e + ",+" + f + ")"));

    // The answer lists the peers in the given order, as get_peers renders them, addresses filled in.
    ASSERT_EQ(answer["peers"].size(), 5u);
    EXPECT_EQ(answer["peers"][0]["allowed_ips"], json::array({"10.9.1.0/24"}));
    EXPECT_EQ(answer["peers"][1], b_created);
    EXPECT_EQ(answer["peers"][3]["autoalloc_v4"], 4);  // the next number; c's 3 is back in the pool
    EXPECT_EQ(answer["peers"][3]["allowed_ips"][0], "10.0.0.4/32");
    for (const auto& p : answer["peers"])
        EXPECT_EQ(data_of(api.get("/interface/wg0/peer/" + path_escape(p["pubkey"].get<std::string>()))), p);
    EXPECT_EQ(world.device_peers("wg0").at(a).allowed_ips, std::vector<std::string>{"10.9.1.0/24"});

    EXPECT_EQ(held(), (std::set<std::string>{a, b, d, e, f}));
    EXPECT_FALSE(api.ip_store().in_use_v4(c_created["autoalloc_v4"].get<std::uint32_t>()));
    EXPECT_EQ(api.ip_store().used_v4(), 2u);
    const auto page = api.metrics().render();
    EXPECT_THAT(page, Not(HasSubstr(c)));
    for (const auto& k : {a, b, d, e, f}) EXPECT_THAT(page, HasSubstr(k));

    // The answer handed back unchanged is a sync with nothing to do: no tunnel call at all.
    world.clear_calls();
    auto again = data_of(sync(answer["peers"]));
    EXPECT_EQ(again["unchanged"], 5);
    EXPECT_EQ(again["added"].get<int>() + again["changed"].get<int>() + again["removed"].get<int>(), 0);
    EXPECT_THAT(world.calls(), IsEmpty());
    EXPECT_EQ(again["peers"], answer["peers"]);
}

// A client that hands a peer back with its automatic addresses but without the flag has not
// given them up: the numbers stay taken, so nobody else is handed the same address.
TEST_F(PeerSync, AutomaticAddressesHandedBackWithoutTheFlagStayTaken) {
    auto created = data_of(add(autoalloc_peer(key_text(1))));
    auto answer = data_of(sync(json::array({peer(key_text(1), created["allowed_ips"])})));
    EXPECT_EQ(answer["unchanged"], 1);
    EXPECT_EQ(answer["peers"][0], created);
    EXPECT_TRUE(api.ip_store().in_use_v4(created["autoalloc_v4"].get<std::uint32_t>()));
    EXPECT_NE(data_of(add(autoalloc_peer(key_text(2))))["allowed_ips"][0], created["allowed_ips"][0]);
    // Given up explicitly, they go back.
    auto dropped = with(peer(key_text(1), created["allowed_ips"]), "autoalloc", false);
    EXPECT_EQ(data_of(sync(json::array({dropped, autoalloc_peer(key_text(2))})))["changed"], 1);
    EXPECT_FALSE(api.ip_store().in_use_v4(created["autoalloc_v4"].get<std::uint32_t>()));
}

TEST_F(PeerSync, SettingsChangeInPlaceAndAutomaticAddressesComeAndGo) {
    const auto a = key_text(1), b = key_text(2);
    ASSERT_EQ(add(with(with(peer(a), "psk", key_text(9)), "keepalive", 25)).status, 200);
    auto b_numbers = data_of(add(autoalloc_peer(b)))["autoalloc_v4"].get<std::uint32_t>();

    // a loses its preshared key and keepalive and gains automatic addresses; b gives its up.
    auto answer = data_of(sync(json::array({autoalloc_peer(a), peer(b, json::array({"10.7.0.0/16"}))})));
    EXPECT_EQ(answer["changed"], 2);
    EXPECT_EQ(answer["peers"][0]["autoalloc_v4"], 3);
    EXPECT_FALSE(answer["peers"][0].contains("psk"));
    EXPECT_EQ(world.device_peers("wg0").at(a),
              (wg::WgPeerConfig{a, std::nullopt, std::nullopt, {"10.0.0.3/32", "fd92:6943:1c6e:96bc::0:3/128"}}));
    EXPECT_FALSE(api.ip_store().in_use_v4(b_numbers));
    EXPECT_TRUE(api.ip_store().in_use_v4(3));
    EXPECT_EQ(api.ip_store().used_v4(), 1u);
}

// Each refused list leaves the interface exactly as it was: records, device, numbers, counters.
TEST_F(PeerSync, ARefusedListChangesNothing) {
    const auto kept = key_text(1);
    ASSERT_EQ(add(autoalloc_peer(kept)).status, 200);
    const auto before_page = api.metrics().render();
    json many = json::array();
    for (int i = 0; i < 9'999; ++i) many.push_back(peer(key_text(1000 + i)));
    many.push_back(peer("not-a-key"));

    struct Case {
        const char* what;
        json peers;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"same key twice", json::array({autoalloc_peer(key_text(2)), peer(key_text(3)), peer(key_text(2))}), 409,
         "peers[2]: Conflict: the same pubkey as peers[0]"},
        {"bad key at 9,999", many, 500, "peers[9999]: Bad parameter: Invalid privkey format"},
        {"allowed IP not CIDR", json::array({autoalloc_peer(key_text(2)), peer(key_text(3), json::array({"10.0.0.1"}))}),
         422, "peers[1]: allowed_ips contains non-CIDR formatted entry"},
        {"bad psk", json::array({with(peer(key_text(2)), "psk", "short")}), 500,
         "peers[0]: Bad parameter: Invalid psk format"},
        {"bad endpoint", json::array({autoalloc_peer(key_text(2)), with(peer(key_text(3)), "endpoint", "host:1")}),
         500, "peers[1]: Bad parameter: Invalid endpoint address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world.clear_calls();
        auto r = sync(c.peers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, error_body(c.message));
        EXPECT_THAT(world.calls("wg0.apply"), IsEmpty());
        EXPECT_THAT(world.calls("rm.add_bypass"), IsEmpty());
        EXPECT_EQ(held(), std::set<std::string>{kept});
        EXPECT_EQ(api.ip_store().used_v4(), 1u);
        EXPECT_EQ(api.ip_store().used_v6(), 1u);
        EXPECT_EQ(api.metrics().render(), before_page);
    }
    EXPECT_EQ(sync(json::array(), "wg9").status, 404);
}

// Bodies are read as strictly as a single peer's; an element's fault names its index.
TEST_F(PeerSync, BodyShapes) {
    struct Case {
        std::string body;
        int status;
    };
    const Case cases[] = {
        {R"({"peers":[{"pubkey":")" + key_text(1) + R"(","allowed_ips":[]}]})", 200},
        {R"([[{"pubkey":")" + key_text(1) + R"(","allowed_ips":[]}]])", 200},  // the array form
        {R"({"peers":[],"comment":{"x":[1,2]}})", 200},                      // unknown members skipped
        {R"({})", 422},
        {R"({"peers":null})", 422},
        {R"({"peers":{}})", 422},
        {R"({"peers":[],"peers":[]})", 422},
        {R"({"peers":["x"]})", 422},
        {R"({"peers":[{"pubkey":")" + key_text(1) + R"("}]})", 422},  // allowed_ips missing
        {R"({"peers":[{"pubkey":")" + key_text(1) + R"(","allowed_ips":[],"keepalive":70000}]})", 422},
        {R"({"peers":[{"pubkey":")" + key_text(1) + R"(","allowed_ips":[]},7]})", 422},
        {R"({"peers":[{"pubkey":1,"allowed_ips":[]}],)", 400},
        {R"({"peers":[)", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = api.call("PUT", "/api/v1/interface/wg1/peers", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

TEST_F(PeerSync, AnEmptyListRemovesEveryPeer) {
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(add(autoalloc_peer(key_text(i))).status, 200);
    auto answer = data_of(sync(json::array()));
    EXPECT_EQ(answer["removed"], 3);
    EXPECT_EQ(answer["peers"], json::array());
    EXPECT_THAT(held(), IsEmpty());
    EXPECT_EQ(api.ip_store().used_v4(), 0u);
    EXPECT_EQ(api.ip_store().used_v6(), 0u);
    EXPECT_EQ(api.metrics().render(), "");
}

// A bypass that cannot be installed refuses the list; the routes this sync installed go
// again, a route that was there before stays.
TEST_F(PeerSync, UnbypassableEndpointTakesBackOnlyItsOwnRoutes) {
    world.clear_calls();
    world.set_bypass_list({"192.0.2.1"});
    world.fail("rm.add_bypass(192.0.2.3)", wg::WgError::internal("no route"));
    auto r = sync(json::array({with(peer(key_text(1)), "endpoint", "192.0.2.1:1"),
                               with(autoalloc_peer(key_text(2)), "endpoint", "192.0.2.2:1"),
                               with(peer(key_text(3)), "endpoint", "192.0.2.3:1")}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("peers[2]: Failed to bypass peer endpt"));
    EXPECT_THAT(world.calls("rm."),
                ElementsAre("rm.list_bypass()", "rm.add_bypass(192.0.2.1)", "rm.add_bypass(192.0.2.2)",
                            "rm.add_bypass(192.0.2.3)", "rm.remove_bypass(192.0.2.2)"));
    EXPECT_THAT(world.calls("wg0."), IsEmpty());
    EXPECT_THAT(held(), IsEmpty());
    EXPECT_EQ(api.ip_store().used_v4(), 0u);
}

class SmallPoolPeerSync : public PeerSync {
protected:
    SmallPoolPeerSync() : PeerSync(HarnessOptions{2, std::pair<std::uint32_t, std::uint64_t>{4, 1000}}) {}
};

TEST_F(SmallPoolPeerSync, MorePeersThanNumbersIsRefusedWhole) {
    ASSERT_EQ(add(autoalloc_peer(key_text(1))).status, 200);  // one of the three numbers
    auto r = sync(json::array({autoalloc_peer(key_text(1)), autoalloc_peer(key_text(2)), peer(key_text(3)),
                               autoalloc_peer(key_text(4)), autoalloc_peer(key_text(5))}));
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body, error_body("peers[4]: Resource not available"));
    EXPECT_EQ(held(), std::set<std::string>{key_text(1)});
    EXPECT_EQ(api.ip_store().used_v4(), 1u);
    EXPECT_EQ(api.ip_store().used_v6(), 1u);
    // Within the pool it goes through.
    auto ok = sync(json::array({autoalloc_peer(key_text(1)), autoalloc_peer(key_text(2)), autoalloc_peer(key_text(4))}));
    EXPECT_EQ(ok.status, 200) << ok.body;
}

// When the tunnel refuses part way, the records follow what it holds; a changed peer it may
// not have taken is stated again by the next sync of the same list.
TEST_F(PeerSync, ARefusedCallLeavesRecordsAsTheTunnelHoldsThem) {
    const auto gone = key_text(1), moved = key_text(2), fresh = key_text(3), late = key_text(4);
    ASSERT_EQ(add(autoalloc_peer(gone)).status, 200);
    ASSERT_EQ(add(peer(moved)).status, 200);
    world.fail("apply_peer_changes", wg::WgError::internal("Failed to change peers: device gone"));
    world.apply_partly(3);  // the removal, moved's change and fresh: not late

    const json list = json::array({peer(moved, json::array({"10.8.0.0/24"})), autoalloc_peer(fresh), peer(late)});
    auto r = sync(list);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Internal error: Failed to change peers: device gone; applied: added 1, changed 1, "
                                 "removed 1"));
    EXPECT_EQ(held(), (std::set<std::string>{moved, fresh}));
    EXPECT_EQ(api.ip_store().used_v4(), 1u);  // gone's number back, fresh's kept
    const auto page = api.metrics().render();
    EXPECT_THAT(page, HasSubstr(fresh));
    EXPECT_THAT(page, Not(HasSubstr(gone)));
    EXPECT_THAT(page, Not(HasSubstr(late)));

    world.heal();
    world.clear_calls();
    auto answer = data_of(sync(list));
    EXPECT_EQ(answer["added"], 1);
    // Stated again: the refused call may have taken them only in part. And gone, which the
    // tunnel may still have had (had its read-back failed), is taken out once more.
    EXPECT_EQ(answer["changed"], 2);
    EXPECT_EQ(answer["unchanged"], 0);
    EXPECT_THAT(world.calls("wg0.apply"), ElementsAre("wg0.apply_peer_changes(-" + gone + ",+" + moved + ",+" +
                                                      fresh + ",+" + late + ")"));
    world.clear_calls();
    EXPECT_EQ(data_of(sync(list))["unchanged"], 3);
    EXPECT_THAT(world.calls("wg0.apply"), IsEmpty());
}

// A refused sync takes out again the bypass routes it installed for peers the tunnel did not
// take; a route that was there before, or that a peer the tunnel holds needs, stays.
TEST_F(PeerSync, ARefusedCallTakesOutTheBypassRoutesOfPeersTheTunnelLacks) {
    const auto taken = key_text(1), lost = key_text(2), older = key_text(3), sharing = key_text(4);
    world.clear_calls();
    world.set_bypass_list({"192.0.2.1"});
    world.fail("apply_peer_changes", wg::WgError::internal("Failed to change peers: device gone"));
    world.apply_partly(1);  // only the first peer
    auto r = sync(json::array({with(peer(taken), "endpoint", "192.0.2.3:1"), with(peer(lost), "endpoint", "192.0.2.4:1"),
                               with(peer(older), "endpoint", "192.0.2.1:1"),
                               with(peer(sharing), "endpoint", "192.0.2.3:2")}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(held(), std::set<std::string>{taken});
    EXPECT_THAT(world.calls("rm."), ElementsAre("rm.list_bypass()", "rm.add_bypass(192.0.2.3)", "rm.add_bypass(192.0.2.4)",
                                                "rm.add_bypass(192.0.2.1)", "rm.remove_bypass(192.0.2.4)"));

    // Without the table as it was, nothing is taken out: the route may have been there before.
    world.clear_calls();
    world.fail("rm.list_bypass", wg::WgError::internal("no table"));
    world.apply_partly(0);
    EXPECT_EQ(sync(json::array({peer(taken), with(peer(lost), "endpoint", "192.0.2.5:1")})).status, 500);
    EXPECT_THAT(world.calls("rm."), ElementsAre("rm.list_bypass()", "rm.add_bypass(192.0.2.5)"));
}

// A peer a refused sync leaves in doubt keeps its automatic numbers until a sync the tunnel
// takes settles it: the tunnel may still route them to it, so nobody else is handed them.
TEST_F(PeerSync, NumbersOfPeersInDoubtStayTakenUntilASyncSettlesThem) {
    struct Case {
        const char* what;
        bool created_first;  // the peer exists with automatic addresses before the refused sync
        json refused;        // what the refused sync lists
    };
    const auto p = key_text(1);
    const Case cases[] = {
        {"kept, giving its numbers up", true, json::array({peer(p, json::array({"10.7.0.0/16"}))})},
        {"added, not read back", false, json::array({autoalloc_peer(p)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world.heal();
        ASSERT_EQ(sync(json::array()).status, 200);
        if (c.created_first) {
            ASSERT_EQ(add(autoalloc_peer(p)).status, 200);
        }
        world.fail("apply_peer_changes", wg::WgError::internal("Failed to change peers: device gone"));
        world.apply_partly(0);
        ASSERT_EQ(sync(c.refused).status, 500);
        const auto v4 = api.ip_store().cursor_v4();
        const auto v6 = api.ip_store().cursor_v6();
        EXPECT_TRUE(api.ip_store().in_use_v4(v4));
        EXPECT_TRUE(api.ip_store().in_use_v6(v6));

        // Settled: the tunnel took a list, and the numbers are free again.
        world.heal();
        ASSERT_EQ(sync(json::array({peer(p, json::array({"10.7.0.0/16"}))})).status, 200);
        EXPECT_FALSE(api.ip_store().in_use_v4(v4));
        EXPECT_FALSE(api.ip_store().in_use_v6(v6));
        EXPECT_EQ(api.ip_store().used_v4(), 0u);
    }
}

// The sync holds the interface like every peer change: a single change on the same interface
// waits for it, another interface does not.
TEST_F(PeerSync, HoldsItsInterfaceOnly) {
    world.hold("wg0.apply_peer_changes");
    auto syncing = std::async(std::launch::async, [&] { return sync(json::array({peer(key_text(1))})); });
    ASSERT_TRUE(world.wait_held("wg0.apply_peer_changes"));
    auto same = std::async(std::launch::async, [&] { return add(peer(key_text(2))); });
    EXPECT_EQ(api.post("/interface/wg1/peer", peer(key_text(3))).status, 200);
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    world.release("wg0.apply_peer_changes");
    EXPECT_EQ(syncing.get().status, 200);
    EXPECT_EQ(same.get().status, 200);
    EXPECT_EQ(held(), (std::set<std::string>{key_text(1), key_text(2)}));
}

// This route alone takes bodies past the server's 1 MiB, up to 16 MiB.
TEST_F(PeerSync, LargeBodiesOnThisRouteOnly) {
    json list = json::array();
    for (int i = 0; i < 13'000; ++i) list.push_back(peer(key_text(1000 + i)));
    const std::string body = json{{"peers", list}}.dump();
    ASSERT_GT(body.size(), 1u << 20);
    auto r = api.call("PUT", "/api/v1/interface/wg0/peers", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(data_of(r)["added"], 13'000);

    // Refused on the announced length alone, before any of the body is sent (a client still
    // writing when the server answers and closes may see a reset instead of the answer).
    auto announced = [&](const char* method, const std::string& path, std::size_t length) {
        testhttp::Conn conn(api.port());
        EXPECT_TRUE(conn.send(testhttp::request(method, path,
                                                {{"Authorization", std::string("Bearer ") + kApiKey},
                                                 {"Content-Type", "application/json"},
                                                 {"Content-Length", std::to_string(length)}})));
        auto reply = conn.read_reply(std::chrono::seconds(10));
        return reply ? reply->status : 0;
    };
    EXPECT_EQ(announced("PUT", "/api/v1/interface/wg0/peers", 16 * 1024 * 1024 + 1), 413);  // one byte over
    EXPECT_EQ(announced("POST", "/api/v1/interface/wg1/peer", (1 << 20) + 1), 413);
}

}  // namespace
