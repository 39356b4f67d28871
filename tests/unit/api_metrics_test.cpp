// The metrics page, the traffic list and the peer status list against the fake backend's
// statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

// Gives a fake tunnel chosen statistics and checks what three read routes make of them: the
// metrics page, the traffic list and the peer status list. Interfaces and peers are created over
// the API, so the daemon knows their keys, while the world object sets what the device reports.
// Requesting the page reads the tunnels and stores the values before they are printed; the two
// lists hand on the device's report and store nothing. A failure set on the world lasts until
// heal(), so tests that go on after one call it first.
std::string read_fixture(const std::string& name) {
    // Binary mode keeps the bytes as stored, since the page is compared with them exactly. A file
    // that cannot be opened gives an empty string, which then fails that comparison.
    std::ifstream in(std::filesystem::path(HALVANE_UNIT_TEST_DIR) / "fixtures" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr const char* kText = "text/plain; charset=utf-8";

void expect_reply(const testhttp::Reply& r, int status, const std::string& body) {
    // The body is added to the message because an unexpected status usually has its reason there.
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, body);
}
const std::string kQuoted = "wg\"1";  // label values are escaped on the page

class MetricsApi : public ::testing::Test {
protected:
    void make_iface(const std::string& name) { ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200); }
    // The interface name is escaped because it travels in the path, where the quote of kQuoted
    // could not stand as it is; the key travels in the JSON body. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void make_peer(const std::string& iface, const std::string& key) {
        ASSERT_EQ(api.post("/interface/" + path_escape(iface) + "/peer",
                           {{"pubkey", key}, {"allowed_ips", json::array()}})
                      .status,
                  200);
    }
    // Not a pure read: each call also refreshes the stored counters from the tunnels. Tests that
    // must see them unrefreshed use api.metrics().render().
    testhttp::Reply page() { return api.get("/prometheus"); }

    ApiHarness api;
    FakeWorld& world = api.world();
};

TEST_F(MetricsApi, PageWithoutInterfacesIsEmpty) {
    auto r = page();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kText);
    EXPECT_EQ(r.body, "");
    // An absent key and a wrong one get the same answer.
    EXPECT_EQ(api.call("GET", "/api/v1/prometheus", std::nullopt, /*key=*/false).status, 401);
    EXPECT_EQ(api.call("GET", "/api/v1/prometheus", std::nullopt, false, {{"Authorization", "Bearer wrong"}}).status,
              401);
    // An interface without peers has its own samples only; deleting it takes them away.
    make_iface("wg0");
    // The whole body is compared, which also shows that a family without samples is left out
    // together with its HELP and TYPE lines: no peer_ family appears here.
    EXPECT_EQ(page().body, "# HELP interface_active_peers Interface peers with a handshake in the last 180 seconds\n"
                           "# TYPE interface_active_peers gauge\ninterface_active_peers{interface=\"wg0\"} 0\n"
                           "# HELP interface_restarts_total Interface tunnel rebuilds\n"
                           "# TYPE interface_restarts_total counter\ninterface_restarts_total{interface=\"wg0\"} 0\n"
                           "# HELP interface_up Interface up (running and its tunnel answered)\n"
                           "# TYPE interface_up gauge\ninterface_up{interface=\"wg0\"} 0\n");
    ASSERT_EQ(api.del("/interface/wg0").status, 200);
    EXPECT_EQ(page().body, "");
}

TEST_F(MetricsApi, PageMatchesFixture) {
    make_iface("wg0");
    make_iface(kQuoted);
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
    for (int n : {3, 1, 2}) make_peer("wg0", key_text(static_cast<std::uint32_t>(n)));
    // The same key as a peer of wg0, so only the interface label tells the two series apart. Its
    // counts below are the largest 64-bit value and 2^53 + 1, the first whole number a double
    // cannot hold; counters kept as floating point would print other digits.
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

// Reported totals replace the stored ones and are not added up. The second and third steps both
// report rx 1000, and the page must still say 1000, not 2000 or 3000. Falling values are taken
// over as well: tx goes from 2500 to 300, and later everything goes to 0.
TEST_F(MetricsApi, CountersAndHandshakeFollowTheDeviceDownAndSideways) {
    make_iface("wg0");
    make_peer("wg0", key_text(1));
    // The part shared by the peer families: the family name goes in front, the value and a newline
    // behind.
    const std::string series = "{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} ";
    struct Step {
        std::uint64_t rx, tx, handshake;
    };
    // The last step is a restarted device: counters and handshake start again.
    for (const Step s : {Step{1000, 2500, 1734567890}, Step{1000, 300, 1734568010}, Step{1000, 300, 1734568010},
                         Step{0, 0, 0}, Step{4, 5, 1734569000}}) {
        // The order differs from Step: here the handshake comes before rx and tx.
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
    // Drops the calls made by the setup, so that only those of the page are compared.
    world.clear_calls();
    ASSERT_EQ(page().status, 200);
    // Exactly one state query and one statistics read for each interface. The order is left open,
    // as nothing here fixes which interface is read first.
    EXPECT_THAT(world.calls(), UnorderedElementsAre("wg0.is_up()", "wg0.get_peer_status()", "wg1.is_up()",
                                                    "wg1.get_peer_status()"));
}

// One tunnel that cannot be read must not blind the page to the others.
TEST_F(MetricsApi, UnreadableInterfaceIsShownDownAndTheOthersStillCount) {
    // Both interfaces are running and hold the same key, so the only difference later is whether
    // the tunnel can be read.
    for (const char* name : {"wg0", "wg1"}) {
        make_iface(name);
        make_peer(name, key_text(1));
        ASSERT_EQ(api.put(std::string("/interface/") + name + "/status", {{"status", "start"}}).status, 200);
        world.set_peer_status(name, {{key_text(1), std::nullopt, 1734567890, 10, 20}});
    }
    // This scrape is needed: it stores tx 20 and handshake 1734567890 for wg1, the values the
    // failed read below falls back on. Without it they would still be 0.
    ASSERT_EQ(page().status, 200);

    // The interface prefix limits the failure to wg1; the bare operation name would hit wg0 too.
    world.fail("wg1.get_peer_status", wg::WgError::internal("Failed to read traffic counters: connection refused"));
    // Both devices move on to new numbers, so a 20 for wg1 can only be the kept value, while wg0
    // must show 40.
    for (const char* name : {"wg0", "wg1"})
        world.set_peer_status(name, {{key_text(1), std::nullopt, 1734569999, 30, 40}});
    auto r = page();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kText);
    const auto series = [](const char* iface) { return "{interface=\"" + std::string(iface) + "\",pubk=\"" + key_text(1) + "\"} "; };
    EXPECT_THAT(r.body, HasSubstr("peer_tx" + series("wg0") + "40\n"));
    EXPECT_THAT(r.body, HasSubstr("interface_up{interface=\"wg0\"} 1\n"));
    // The unreadable one keeps its last values and says it is down.
    EXPECT_THAT(r.body, HasSubstr("peer_tx" + series("wg1") + "20\n"));
    EXPECT_THAT(r.body, HasSubstr("peer_last_handshake_seconds" + series("wg1") + "1734567890\n"));
    EXPECT_THAT(r.body, HasSubstr("interface_up{interface=\"wg1\"} 0\n"));
    // Its own routes still give the reason.
    const std::string reason = error_body("Internal error: Failed to read traffic counters: connection refused");
    // The traffic list uses a library call of its own, so that one has to fail separately.
    world.fail("wg1.get_traffic_stats", wg::WgError::internal("Failed to read traffic counters: connection refused"));
    expect_reply(api.get("/interface/wg1/peer_status"), 500, reason);
    expect_reply(api.get("/interface/wg1/traffic"), 500, reason);

    world.heal();
    // The first good read catches up at once with what the device reported during the failure.
    r = page();
    EXPECT_THAT(r.body, HasSubstr("peer_tx" + series("wg1") + "40\n"));
    EXPECT_THAT(r.body, HasSubstr("interface_up{interface=\"wg1\"} 1\n"));
}

// A scrape every second of a broken tunnel gives one line per period, and its recovery one more.
TEST_F(MetricsApi, ReadFailuresAreLoggedRateLimited) {
    make_iface("wg0");
    // Room for 100 lines, far more than the test logs, so none is pushed out before it is counted.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    spdlog::default_logger()->sinks().push_back(sink);
    // The default logger is shared by the whole process, so the sink must come off even when an
    // ASSERT returns early. It removes the last sink, so no other may be added after this one.
    struct Unhook {
        ~Unhook() { spdlog::default_logger()->sinks().pop_back(); }
    } unhook;
    // Counts lines, not occurrences: each line that holds the text adds one.
    const auto lines = [&](const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : sink->last_formatted()) n += l.find(text) != std::string::npos;
        return n;
    };
    world.fail("get_peer_status", wg::WgError::internal("Failed to read traffic counters: connection refused"));
    // The first failure is logged and the other four are held back; these are the 4 that the
    // recovery line reports.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(page().status, 200);
    EXPECT_EQ(lines("Metrics: interface wg0 cannot be read"), 1u);
    EXPECT_EQ(lines("connection refused"), 1u);
    world.heal();
    ASSERT_EQ(page().status, 200);
    EXPECT_EQ(lines("Metrics: interface wg0 can be read again (4 failed reads since the last line)"), 1u);
    ASSERT_EQ(page().status, 200);
    // One failure line and one recovery line in all. The second good scrape added nothing, so
    // recovery is told once and not on each read.
    EXPECT_EQ(sink->last_formatted().size(), 2u);
}

TEST_F(MetricsApi, InterfaceUpWhenRunningAndRead) {
    make_iface("wg0");
    struct Case {
        const char* status;
        bool readable;
        int up;
    };
    // All four combinations: the gauge is 1 only when the interface is started and its tunnel can
    // be read.
    for (const Case c : {Case{"start", true, 1}, Case{"start", false, 0}, Case{"stop", true, 0}, Case{"stop", false, 0}}) {
        SCOPED_TRACE(std::string(c.status) + (c.readable ? ", readable" : ", unreadable"));
        // Clears the failure of the previous case, which would otherwise make the readable ones
        // fail too.
        world.heal();
        ASSERT_EQ(api.put("/interface/wg0/status", {{"status", c.status}}).status, 200);
        if (!c.readable) world.fail("get_peer_status", wg::WgError::internal("gone"));
        EXPECT_THAT(page().body, HasSubstr("interface_up{interface=\"wg0\"} " + std::to_string(c.up) + "\n"));
    }
}

// Active: a handshake at most 180 s old, by the last time the tunnel told; a tunnel that cannot
// be read any more has its peers age out from there.
TEST_F(MetricsApi, ActivePeersCountRecentHandshakes) {
    make_iface("wg0");
    // The page measures age against the real clock, so the handshakes are set relative to now, in
    // whole seconds since the epoch.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The ages are 10, 170 and 400 seconds, never, and 60 seconds ahead. The 170 leaves ten
    // seconds for a slow run before it crosses the limit. The future one counts as active: a plain
    // unsigned subtraction would wrap to a huge age and drop it. Active are the first, the second
    // and the last, which makes 3.
    const std::uint64_t handshakes[] = {now - 10, now - 170, now - 400, 0, now + 60};  // the last one: clock set back
    std::vector<wg::PeerStatus> status;
    for (std::uint32_t k = 0; k < std::size(handshakes); ++k) {
        make_peer("wg0", key_text(k + 1));
        status.push_back({key_text(k + 1), std::nullopt, handshakes[k], 0, 0});
    }
    // Its handshake is fresh, so counting keys the daemon does not hold would give 4.
    status.push_back({key_text(99), std::nullopt, now, 0, 0});  // a key the daemon does not hold
    world.set_peer_status("wg0", status);
    EXPECT_THAT(page().body, HasSubstr("interface_active_peers{interface=\"wg0\"} 3\n"));

    // The first peer goes from 10 to 181 seconds, one past the limit, so 3 becomes 2. Time spent
    // in the test only makes it older and cannot turn the result.
    status[0].last_handshake = now - 181;
    world.set_peer_status("wg0", status);
    EXPECT_THAT(page().body, HasSubstr("interface_active_peers{interface=\"wg0\"} 2\n"));
}

TEST_F(MetricsApi, TrafficListIsTheDevicesOwnAndTouchesNoCounter) {
    make_iface("wg0");
    make_peer("wg0", key_text(1));
    // The unknown key comes twice, around the known one: the list must neither filter, merge nor
    // sort.
    world.set_traffic("wg0", {{key_text(9), 1, 2}, {key_text(1), 1000, 2500}, {key_text(9), 3, 4}});
    auto r = api.get("/interface/wg0/traffic");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":[{"pubkey":")" + key_text(9) + R"(","rx_bytes":1,"tx_bytes":2},)" +
                          R"({"pubkey":")" + key_text(1) + R"(","rx_bytes":1000,"tx_bytes":2500},)" +
                          R"({"pubkey":")" + key_text(9) + R"(","rx_bytes":3,"tx_bytes":4}]})");
    // Rendered directly, because requesting the page would refresh the counters itself. The 0
    // shows that the 1000 bytes just listed were not stored.
    EXPECT_THAT(api.metrics().render(), HasSubstr("peer_rx{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} 0\n"));

    world.set_traffic("wg0", {});
    EXPECT_EQ(api.get("/interface/wg0/traffic").body, R"({"status":"ok","data":[]})");
    EXPECT_EQ(api.get("/interface/nope/traffic").body, error_body("Not found"));
    // The library's message is passed on behind a fixed prefix, with status 500.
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
    // The state follows from the handshake: 0 gives "never", and 1734567890, long past, gives
    // "expired". An unknown endpoint is written as null and not left out, and the largest 64-bit
    // count keeps all its digits.
    auto r = api.get("/interface/wg0/peer_status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","data":[{"pubkey":")" + key_text(9) +
                          R"(","endpoint":null,"last_handshake":0,"rx_bytes":1,"tx_bytes":2,"state":"never"},)" +
                          R"({"pubkey":")" + key_text(1) + R"(","endpoint":"[2001:db8::1]:51820","last_handshake":1734567890,)" +
                          R"("rx_bytes":1000,"tx_bytes":18446744073709551615,"state":"expired"}]})");
    // The list just showed a handshake for this peer, yet the stored gauge is still 0.
    EXPECT_THAT(api.metrics().render(),
                HasSubstr("peer_last_handshake_seconds{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} 0\n"));

    world.set_peer_status("wg0", {});
    EXPECT_EQ(api.get("/interface/wg0/peer_status").body, R"({"status":"ok","data":[]})");
}

TEST_F(MetricsApi, PeerStatusRefusals) {
    make_iface("wg0");
    expect_reply(api.get("/interface/nope/peer_status"), 404, error_body("Not found"));
    // The interface exists, so the refusal is due to the key alone.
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
    // The same key as a peer left on wg0: deleting wg1 must take away only the series labelled
    // wg1.
    make_peer("wg1", key_text(1));
    // The key is base64, whose alphabet includes characters such as the slash that would break the
    // path unescaped.
    ASSERT_EQ(api.del("/interface/wg0/peer/" + path_escape(key_text(2))).status, 200);
    ASSERT_EQ(api.del("/interface/wg1").status, 200);
    // The device goes on reporting the deleted key 2. Its 9s must not bring the series back, so
    // the page has to go by the daemon's peers and not by the report.
    world.set_peer_status("wg0", {{key_text(1), std::nullopt, 1734567890, 3, 4}, {key_text(2), std::nullopt, 9, 9, 9}});
    const std::string series = "{interface=\"wg0\",pubk=\"" + key_text(1) + "\"} ";
    // Families in ascending name order, each with the one peer left.
    EXPECT_EQ(page().body, "# HELP interface_active_peers Interface peers with a handshake in the last 180 seconds\n"
                           "# TYPE interface_active_peers gauge\ninterface_active_peers{interface=\"wg0\"} 0\n"
                           "# HELP interface_restarts_total Interface tunnel rebuilds\n"
                           "# TYPE interface_restarts_total counter\ninterface_restarts_total{interface=\"wg0\"} 0\n"
                           "# HELP interface_up Interface up (running and its tunnel answered)\n"
                           "# TYPE interface_up gauge\ninterface_up{interface=\"wg0\"} 0\n"
                           "# HELP peer_last_handshake_seconds Peer last handshake time in seconds since the Unix epoch\n"
                           "# TYPE peer_last_handshake_seconds gauge\n"
                           "peer_last_handshake_seconds" + series + "1734567890\n"
                           "# HELP peer_rx Peer RX bytes\n# TYPE peer_rx counter\npeer_rx" + series + "3\n"
                           "# HELP peer_tx Peer TX bytes\n# TYPE peer_tx counter\npeer_tx" + series + "4\n");
}

}  // namespace
