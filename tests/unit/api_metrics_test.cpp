// The metrics page, the traffic list and the peer status list against the fake backend's
// statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/api_test_harness.hpp"

namespace {

using namespace apitest;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::filesystem::path(HALVANE_UNIT_TEST_DIR) / "fixtures" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr const char* kText = "text/plain; charset=utf-8";

void expect_reply(const testhttp::Reply& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, body);
}
const std::string kQuoted = "wg\"1";  // label values are escaped on the page

class MetricsApi : public ::testing::Test {
protected:
    void make_iface(const std::string& name) { ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200); }
    void make_peer(const std::string& iface, const std::string& key) {
        ASSERT_EQ(api.post("/interface/" + path_escape(iface) + "/peer",
                           {{"pubkey", key}, {"allowed_ips", json::array()}})
                      .status,
                  200);
    }
    testhttp::Reply page() { return api.get("/prometheus"); }

    ApiHarness api;
    FakeWorld& world = api.world();
};

TEST_F(MetricsApi, PageWithoutPeersIsEmpty) {
    auto r = page();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kText);
    EXPECT_EQ(r.body, "");
    make_iface("wg0");
    EXPECT_EQ(page().body, "");
    EXPECT_EQ(api.call("GET", "/api/v1/prometheus", std::nullopt, /*key=*/false).status, 401);
    EXPECT_EQ(api.call("GET", "/api/v1/prometheus", std::nullopt, false, {{"Authorization", "Bearer wrong"}}).status,
              401);
}

TEST_F(MetricsApi, PageMatchesFixture) {
    make_iface("wg0");
    make_iface(kQuoted);
    for (int n : {3, 1, 2}) make_peer("wg0", key_text(static_cast<std::uint32_t>(n)));
    make_peer(kQuoted, key_text(1));
    world.set_peer_status("wg0", {
                                     {key_text(1), "192.0.2.1:51820", 1734567890, 1000, 2500},
                                     {key_text(3), std::nullopt, 1734560000, 5, 6},
                                     {key_text(9), std::nullopt, 1734569999, 111, 222},  // no such peer: ignored
                                     {key_text(3), "[2001:db8::3]:1", 1734567001, 7, 8},  // a later record wins
                                 });  // key 2 not reported: stays 0
    // Never shook hands: the gauge says 0.
    world.set_traffic(kQuoted, {{key_text(1), 18446744073709551615ull, 9007199254740993ull}});

    auto r = page();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kText);
    EXPECT_EQ(r.body, read_fixture("api_metrics_page.txt"));
    // Nothing moves between refreshes.
    EXPECT_EQ(page().body, r.body);
}

TEST_F(MetricsApi, CountersAndHandshakeFollowTheDeviceDownAndSideways) {
    make_iface("wg0");
    make_peer("wg0", key_text(1));
    const std::string series = "{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} ";
    struct Step {
        std::uint64_t rx, tx, handshake;
    };
    // The last step is a restarted device: counters and handshake start again.
    for (const Step s : {Step{1000, 2500, 1734567890}, Step{1000, 300, 1734568010}, Step{1000, 300, 1734568010},
                         Step{0, 0, 0}, Step{4, 5, 1734569000}}) {
        world.set_peer_status("wg0", {{key_text(1), "192.0.2.1:51820", s.handshake, s.rx, s.tx}});
        const std::string body = page().body;
        EXPECT_THAT(body, HasSubstr("peer_rx" + series + std::to_string(s.rx) + "\n"));
        EXPECT_THAT(body, HasSubstr("peer_tx" + series + std::to_string(s.tx) + "\n"));
        EXPECT_THAT(body, HasSubstr("peer_last_handshake_seconds" + series + std::to_string(s.handshake) + "\n"));
    }
}

TEST_F(MetricsApi, PageReadsEachTunnelOnce) {
    make_iface("wg0");
    make_iface("wg1");
    make_peer("wg0", key_text(1));
    make_peer("wg1", key_text(2));
    world.clear_calls();
    ASSERT_EQ(page().status, 200);
    EXPECT_THAT(world.calls(), UnorderedElementsAre("wg0.get_peer_status()", "wg1.get_peer_status()"));
}

TEST_F(MetricsApi, StatisticsFailureAnswersPlainText) {
    make_iface("wg0");
    make_peer("wg0", key_text(1));
    world.set_peer_status("wg0", {{key_text(1), std::nullopt, 1734567890, 10, 20}});
    ASSERT_EQ(page().status, 200);

    world.fail("get_peer_status", wg::WgError::internal("Not implemented yet"));
    world.set_peer_status("wg0", {{key_text(1), std::nullopt, 1734569999, 30, 40}});
    auto r = page();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), kText);
    EXPECT_EQ(r.body, "Internal error: Not implemented yet");
    // The metrics keep the last good values.
    const std::string series = "{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} ";
    EXPECT_THAT(api.metrics().render(), HasSubstr("peer_tx" + series + "20\n"));
    EXPECT_THAT(api.metrics().render(), HasSubstr("peer_last_handshake_seconds" + series + "1734567890\n"));
}

TEST_F(MetricsApi, TrafficListIsTheDevicesOwnAndTouchesNoCounter) {
    make_iface("wg0");
    make_peer("wg0", key_text(1));
    world.set_traffic("wg0", {{key_text(9), 1, 2}, {key_text(1), 1000, 2500}, {key_text(9), 3, 4}});
    auto r = api.get("/interface/wg0/traffic");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":[{"pubkey":")" + key_text(9) + R"(","rx_bytes":1,"tx_bytes":2},)" +
                          R"({"pubkey":")" + key_text(1) + R"(","rx_bytes":1000,"tx_bytes":2500},)" +
                          R"({"pubkey":")" + key_text(9) + R"(","rx_bytes":3,"tx_bytes":4}]})");
    EXPECT_THAT(api.metrics().render(), HasSubstr("peer_rx{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} 0\n"));

    world.set_traffic("wg0", {});
    EXPECT_EQ(api.get("/interface/wg0/traffic").body, R"({"status":"ok","data":[]})");
    EXPECT_EQ(api.get("/interface/nope/traffic").body, error_body("Not found"));
    world.fail("get_traffic_stats", wg::WgError::internal("Not implemented yet"));
    r = api.get("/interface/wg0/traffic");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error_body("Internal error: Not implemented yet"));
}

TEST_F(MetricsApi, PeerStatusListIsTheDevicesOwnAndTouchesNoMetric) {
    make_iface("wg0");
    make_peer("wg0", key_text(1));
    // Listed as reported, in the device's order, also a key the daemon did not add.
    world.set_peer_status("wg0", {
                                     {key_text(9), std::nullopt, 0, 1, 2},
                                     {key_text(1), "[2001:db8::1]:51820", 1734567890, 1000, 18446744073709551615ull},
                                 });
    auto r = api.get("/interface/wg0/peer_status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":[{"pubkey":")" + key_text(9) +
                          R"(","endpoint":null,"last_handshake":0,"rx_bytes":1,"tx_bytes":2},)" + R"({"pubkey":")" +
                          key_text(1) + R"(","endpoint":"[2001:db8::1]:51820","last_handshake":1734567890,)" +
                          R"("rx_bytes":1000,"tx_bytes":18446744073709551615}]})");
    EXPECT_THAT(api.metrics().render(),
                HasSubstr("peer_last_handshake_seconds{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} 0\n"));

    world.set_peer_status("wg0", {});
    EXPECT_EQ(api.get("/interface/wg0/peer_status").body, R"({"status":"ok","data":[]})");
}

TEST_F(MetricsApi, PeerStatusRefusals) {
    make_iface("wg0");
    expect_reply(api.get("/interface/nope/peer_status"), 404, error_body("Not found"));
    EXPECT_EQ(api.call("GET", "/api/v1/interface/wg0/peer_status", std::nullopt, /*key=*/false).status, 401);
    world.fail("wg0.get_peer_status", wg::WgError::internal("Failed to read traffic counters: UAPI reply is malformed"));
    expect_reply(api.get("/interface/wg0/peer_status"), 500,
             error_body("Internal error: Failed to read traffic counters: UAPI reply is malformed"));
    // The existing traffic list is a separate call and stays as it was.
    EXPECT_EQ(api.get("/interface/wg0/traffic").status, 200);
}

TEST_F(MetricsApi, DeletedPeersAndInterfacesLeaveThePage) {
    make_iface("wg0");
    make_iface("wg1");
    make_peer("wg0", key_text(1));
    make_peer("wg0", key_text(2));
    make_peer("wg1", key_text(1));
    ASSERT_EQ(api.del("/interface/wg0/peer/" + path_escape(key_text(2))).status, 200);
    ASSERT_EQ(api.del("/interface/wg1").status, 200);
    world.set_peer_status("wg0", {{key_text(1), std::nullopt, 1734567890, 3, 4}, {key_text(2), std::nullopt, 9, 9, 9}});
    const std::string series = "{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} ";
    // Families in ascending name order, each with the one peer left.
    EXPECT_EQ(page().body, "# HELP peer_last_handshake_seconds Peer last handshake time in seconds since the Unix epoch\n"
                           "# TYPE peer_last_handshake_seconds gauge\n"
                           "peer_last_handshake_seconds" + series + "1734567890\n"
                           "# HELP peer_rx Peer RX bytes\n# TYPE peer_rx counter\npeer_rx" + series + "3\n"
                           "# HELP peer_tx Peer TX bytes\n# TYPE peer_tx counter\npeer_tx" + series + "4\n");
}

}  // namespace
