/*
 * Checks the metrics page from single values up to the whole: number text and escaping, the
 * registry's rules for names, types and duplicates, its sort order, and the counters and gauge
 * kept for a peer. Metrics are shared objects, so one is created, registered and then updated
 * directly; a later gather or render shows the current value. Peer values come from reported
 * records, which replace the old value rather than add to it. The last test runs updates,
 * registration and rendering at the same time and checks the peer values on the pages.
 */
#include "metrics/prometheus_store.hpp"
#include "metrics/registry.hpp"
#include "metrics/text_format.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace metrics;

namespace {

// Read in binary, because the page is compared byte for byte. The check is an EXPECT since a fatal
// gtest assertion cannot be used in a function that returns a value.
std::string read_fixture(const std::string& name) {
    const auto path = std::filesystem::path(HALVANE_UNIT_TEST_DIR) / "fixtures" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::shared_ptr<Counter> counter(std::string name, std::string help, std::vector<Label> labels = {}) {
    auto c = Counter::create(std::move(name), std::move(help), std::move(labels));
    // The message after << is evaluated only when the check fails, so error() is not touched on a
    // good result.
    EXPECT_TRUE(c) << c.error().display();
    return *c;
}

// A record without last_handshake: refresh_from_stats then updates the byte counters and leaves
// the handshake gauge as it is.
struct Stat {
    std::string pubkey;
    std::uint64_t rx_bytes;
    std::uint64_t tx_bytes;
};

// A record as the tunnel's status read gives it: counters and the handshake time.
struct Status {
    std::string pubkey;
    std::uint64_t last_handshake;
    std::uint64_t rx_bytes;
    std::uint64_t tx_bytes;
};

TEST(MetricsFormat, ValuesInShortestPlainDecimal) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        std::string text;
    };
    // The text has the fewest digits that still name the double, padded with zeros. The largest
    // 64-bit integer becomes 2^64 as a double, whose shortest digits 18446744073709552 are
    // followed by three zeros. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
    // literal is already 9007199254740992.
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {1000, "1000"},
        {2500, "2500"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {123.456, "123.456"},
        {-1.5, "-1.5"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {1.2345678901234569e23, "123456789012345690000000"},
        {9007199254740993.0, "9007199254740992"},
        {static_cast<double>(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        {std::nan(""), "NaN"},
        {inf, "+Inf"},
        {-inf, "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_value(c.v), c.text) << c.text;
}

TEST(MetricsFormat, ValuesReadBackExactly) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Random bits include infinities and NaN, which have no decimal digits to read back, and a
        // NaN would not equal itself.
        if (!std::isfinite(v)) continue;
        const std::string text = format_value(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(MetricsFormat, Escaping) {
    std::string help, label;
    append_escaped_help(help, "a\\b\nc\"d");
    append_escaped_label_value(label, "a\\b\nc\"d");
    EXPECT_EQ(help, "a\\\\b\\nc\"d");
    EXPECT_EQ(label, "a\\\\b\\nc\\\"d");
    EXPECT_EQ(encode_series("m", {}), "m");
}

TEST(MetricsRegistry, PageMatchesFixture) {
    PrometheusStore store;
    auto wg1 = PeerCounters::make("wg1", "KEY1");
    auto zzz = PeerCounters::make("wg0", "zzz");
    auto odd = PeerCounters::make("wg0", "a\"b\\c\nd");
    auto b = PeerCounters::make("wg0", "B");
    auto gone = PeerCounters::make("wg2", "gone");
    auto aaa = counter("aaa_total", "Line one\\two\nthree \"quoted\"");
    auto huge = counter("huge_total", "Large values", {{"zone", "b"}, {"app", "x"}});
    auto dropped = counter("zzz_total", "Unregistered again");
    {
        // The handle holds the registry for this block, and the updates below go straight to the
        // metrics without it.
        auto reg = store.lock();
        // Registered out of order: the page sorts families and samples itself.
        for (const auto* p : {&wg1, &zzz, &gone, &odd, &b}) ASSERT_TRUE(register_peer(reg.registry(), *p));
        ASSERT_TRUE(reg->register_metric(huge));
        ASSERT_TRUE(reg->register_metric(dropped));
        ASSERT_TRUE(reg->register_metric(aaa));
        unregister_peer(reg.registry(), gone);
        ASSERT_TRUE(reg->unregister_metric(*dropped));
    }
    wg1.refresh(2500, 1000);
    wg1.set_handshake(1734560000);
    // Both numbers exceed 2^53 and are rounded on the way to a double: the first shows as
    // 9007199254740992, the second as 18446744073709552000.
    zzz.refresh(9007199254740993ull, std::numeric_limits<std::uint64_t>::max());
    zzz.set_handshake(1734567890);
    b.refresh(8, 7);
    aaa->inc(0.25);
    aaa->inc(0.25);
    huge->inc(1e21);

    EXPECT_EQ(store.render(), read_fixture("metrics_page.txt"));
}

// Samples come out in the order of their label values taken as lists, whatever bytes the values
// hold: a value that is a prefix of another sorts first, even where joining the values would
// reverse it, and zero bytes are ordinary bytes.
TEST(MetricsRegistry, SamplesSortByTheirListOfLabelValues) {
    using namespace std::string_literals;
    // Joined, "wg" + "1b" would come after "wg1" + "a", but as lists "wg" comes first. The value
    // \xff stands last because bytes compare as unsigned.
    const std::vector<std::pair<std::string, std::string>> in_order = {
        {"", "z"}, {"a", ""}, {"a", "\0"s}, {"a", "\0\0"s}, {"a", "\x01"}, {"a", "z"}, {"a\0"s, ""},
        {"a\0"s, "a"}, {"wg", "1b"}, {"wg1", "a"}, {"wg1", "\xff"},
    };
    Registry reg;
    std::vector<std::shared_ptr<Counter>> made;
    for (auto it = in_order.rbegin(); it != in_order.rend(); ++it)
        made.push_back(counter("m_total", "help", {{"a", it->first}, {"b", it->second}}));
    for (const auto& c : made) ASSERT_TRUE(reg.register_metric(c));
    const auto families = reg.gather();
    ASSERT_EQ(families.size(), 1u);
    ASSERT_EQ(families[0].samples.size(), in_order.size());
    for (std::size_t i = 0; i < in_order.size(); ++i) {
        EXPECT_EQ(families[0].samples[i]->labels()[0].value, in_order[i].first) << i;
        EXPECT_EQ(families[0].samples[i]->labels()[1].value, in_order[i].second) << i;
    }
    // Each is found again by its values: the same values are refused, and each goes on its own.
    EXPECT_EQ(reg.register_metric(counter("m_total", "help", {{"a", "a\0"s}, {"b", "a"}})).error().kind,
              MetricsErrorKind::AlreadyRegistered);
    for (const auto& c : made) EXPECT_TRUE(reg.unregister_metric(*c));
    EXPECT_EQ(reg.sample_count(), 0u);
}

TEST(MetricsRegistry, EmptyRegistryRendersNothing) {
    PrometheusStore store;
    EXPECT_EQ(store.render(), "");
    auto p = PeerCounters::make("wg0", "k");
    ASSERT_TRUE(register_peer(store.lock().registry(), p));
    unregister_peer(store.lock().registry(), p);
    EXPECT_EQ(store.render(), "");
    // The family must go with its last sample, or its HELP and TYPE lines would stay on the page.
    EXPECT_EQ(store.lock()->family_count(), 0u);
}

TEST(MetricsRegistry, RejectsBadNamesAndConflicts) {
    struct Bad {
        std::string name;
        std::vector<Label> labels;
        MetricsErrorKind kind;
    };
    // A colon is allowed in a metric name but not in a label name, and a label name may begin with
    // one underscore but not two. The accepted case below shows the permitted forms, with an empty
    // label value.
    const Bad bad[] = {
        {"", {}, MetricsErrorKind::InvalidName},
        {"9lives", {}, MetricsErrorKind::InvalidName},
        {"has-dash", {}, MetricsErrorKind::InvalidName},
        {"ok", {{"bad label", "v"}}, MetricsErrorKind::InvalidName},
        {"ok", {{"__reserved", "v"}}, MetricsErrorKind::InvalidName},
        {"ok", {{"a:b", "v"}}, MetricsErrorKind::InvalidName},
        {"ok", {{"x", "1"}, {"x", "2"}}, MetricsErrorKind::DuplicateLabel},
    };
    for (const auto& c : bad) {
        auto r = Counter::create(c.name, "h", c.labels);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    EXPECT_TRUE(Counter::create("ns:sub_total", "h", {{"_x1", ""}}));

    Registry reg;
    auto first = counter("c", "help", {{"a", "1"}});
    ASSERT_TRUE(reg.register_metric(first));
    struct Conflict {
        std::shared_ptr<Counter> c;
        MetricsErrorKind kind;
    };
    // The registered sample is c{a="1"}. Equal label values clash with the sample itself; a
    // different help text or set of label names clashes with the family, even where the values are
    // new.
    const Conflict conflicts[] = {
        {counter("c", "help", {{"a", "1"}}), MetricsErrorKind::AlreadyRegistered},
        {counter("c", "other help", {{"a", "2"}}), MetricsErrorKind::InconsistentFamily},
        {counter("c", "help", {{"b", "2"}}), MetricsErrorKind::InconsistentFamily},
        {counter("c", "help"), MetricsErrorKind::InconsistentFamily},
    };
    for (const auto& c : conflicts) {
        auto r = reg.register_metric(c.c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
    }
    EXPECT_EQ(reg.sample_count(), 1u);

    // Only the registered object itself can be unregistered.
    auto twin = counter("c", "help", {{"a", "1"}});
    // twin has the same name and labels as first, so a lookup by these alone would remove the
    // wrong object.
    auto r = reg.unregister_metric(*twin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MetricsErrorKind::NotRegistered);
    EXPECT_TRUE(reg.unregister_metric(*first));
    EXPECT_FALSE(reg.unregister_metric(*first));
    EXPECT_EQ(reg.sample_count(), 0u);
}

TEST(MetricsRegistry, FailedPeerRegistrationLeavesNothingBehind) {
    // A sample already in the second or the last of the peer's three places.
    struct Case {
        std::shared_ptr<Metric> squatter;
        MetricsErrorKind kind;
    };
    const std::vector<Label> labels{{"interface", "wg0"}, {"pubk", "k"}};
    // A peer registers three metrics, so a clash at a later one must undo those before it. A gauge
    // with the same labels is a duplicate sample; a counter under the gauge's name has the wrong
    // type and so makes an inconsistent family.
    const Case cases[] = {
        {counter("peer_rx", "Peer RX bytes", labels), MetricsErrorKind::AlreadyRegistered},
        {*Gauge::create("peer_last_handshake_seconds", "Peer last handshake time in seconds since the Unix epoch", labels),
         MetricsErrorKind::AlreadyRegistered},
        {counter("peer_last_handshake_seconds", "Peer last handshake time in seconds since the Unix epoch", labels),
         MetricsErrorKind::InconsistentFamily},
    };
    for (const auto& c : cases) {
        Registry reg;
        ASSERT_TRUE(reg.register_metric(c.squatter));
        auto p = PeerCounters::make("wg0", "k");
        auto r = register_peer(reg, p);
        ASSERT_FALSE(r) << c.squatter->name();
        EXPECT_EQ(r.error().kind, c.kind) << c.squatter->name();
        EXPECT_EQ(reg.sample_count(), 1u) << c.squatter->name();
        EXPECT_EQ(reg.gather().size(), 1u) << c.squatter->name();
    }
}

TEST(MetricsUpdate, CountersFollowTheReportedBytes) {
    std::map<std::string, PeerCounters> peers{
        {"A", PeerCounters::make("wg0", "A")},
        {"B", PeerCounters::make("wg0", "B")},
        {"C", PeerCounters::make("wg0", "C")},
    };
    // Tells refresh_from_stats how to reach the counters in a map value; here the value is the
    // counters themselves.
    auto of = [](const PeerCounters& c) -> const PeerCounters& { return c; };
    peers["C"].tx->set(42);

    // A reported twice: the later record wins; C unreported; X has no peer.
    std::vector<Stat> stats{{"A", 1, 1}, {"B", 1000, 2500}, {"X", 9, 9}, {"A", 10, 20}};
    // Three records name a known peer, but A counts once, so the result is 2.
    EXPECT_EQ(refresh_from_stats(stats, peers, of), 2u);
    EXPECT_EQ(peers["A"].rx->value(), 10);
    EXPECT_EQ(peers["A"].tx->value(), 20);
    EXPECT_EQ(peers["B"].rx->value(), 1000);
    EXPECT_EQ(peers["B"].tx->value(), 2500);
    EXPECT_EQ(peers["C"].tx->value(), 42);
    EXPECT_EQ(peers["C"].rx->value(), 0);

    // The tunnel's counters started again: the counter follows them down; an unchanged
    // report leaves the same value.
    std::vector<Stat> later{{"B", 1000, 300}};
    refresh_from_stats(later, peers, of);
    EXPECT_EQ(peers["B"].tx->value(), 300);
    EXPECT_EQ(peers["B"].rx->value(), 1000);

    // Values beyond 2^53 end exactly at the converted report, not at a rounded sum.
    const std::uint64_t big = (std::uint64_t{1} << 53) + 2;
    apply_reported(*peers["A"].tx, 1);
    // Adding the difference would miss: big - 1 is 2^53 + 1, which rounds to 2^53, and 1 + 2^53
    // rounds to 2^53 again, two below big.
    apply_reported(*peers["A"].tx, big);
    EXPECT_EQ(peers["A"].tx->value(), static_cast<double>(big));
}

TEST(MetricsUpdate, HandshakeGaugeFollowsStatusRecordsOnly) {
    std::map<std::string, PeerCounters> peers{{"A", PeerCounters::make("wg0", "A")}, {"B", PeerCounters::make("wg0", "B")}};
    auto of = [](const PeerCounters& c) -> const PeerCounters& { return c; };

    std::vector<Status> status{{"A", 1734567890, 1, 2}, {"B", 0, 3, 4}};
    EXPECT_EQ(refresh_from_stats(status, peers, of), 2u);
    EXPECT_EQ(peers["A"].handshake->value(), 1734567890);
    EXPECT_EQ(peers["A"].tx->value(), 2);
    EXPECT_EQ(peers["B"].handshake->value(), 0);

    // A gauge goes down as well (the tunnel restarted and has not shaken hands since).
    std::vector<Status> restarted{{"A", 0, 0, 0}};
    refresh_from_stats(restarted, peers, of);
    EXPECT_EQ(peers["A"].handshake->value(), 0);

    // Counter-only records leave the gauge as it was.
    peers["B"].set_handshake(1734560000);
    std::vector<Stat> counters_only{{"B", 10, 20}};
    refresh_from_stats(counters_only, peers, of);
    // The new tx value shows that the record was applied, so the unchanged gauge is not just a
    // skipped peer.
    EXPECT_EQ(peers["B"].tx->value(), 20);
    EXPECT_EQ(peers["B"].handshake->value(), 1734560000);
}

TEST(MetricsRegistry, GaugesAndCountersAreSeparateFamilyTypes) {
    Registry reg;
    auto g = Gauge::create("temp", "help", {{"a", "1"}});
    ASSERT_TRUE(g);
    ASSERT_TRUE(reg.register_metric(*g));
    // One name is one type: a counter cannot join a gauge family, nor the other way round.
    auto r = reg.register_metric(counter("temp", "help", {{"a", "2"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MetricsErrorKind::InconsistentFamily);
    ASSERT_TRUE(reg.register_metric(counter("hits", "help")));
    auto g2 = Gauge::create("hits", "help");
    EXPECT_EQ(reg.register_metric(*g2).error().kind, MetricsErrorKind::InconsistentFamily);
    EXPECT_FALSE(Gauge::create("bad-name", "h"));

    (*g)->set(5);
    (*g)->set(-2.5);
    // temp was registered first but hits sorts before it. The refused metrics leave no trace: temp
    // has no sample with a="2", and hits is still a counter at 0.
    EXPECT_EQ(encode_text(reg.gather()), "# HELP hits help\n# TYPE hits counter\nhits 0\n"
                                         "# HELP temp help\n# TYPE temp gauge\ntemp{a=\"1\"} -2.5\n");
}

TEST(MetricsUpdate, IncIgnoresNegativeAndNan) {
    auto c = counter("c", "h");
    c->inc(2);
    c->inc(-1);
    c->inc(std::nan(""));
    c->inc();
    EXPECT_EQ(c->value(), 3);
}

TEST(MetricsStore, GlobalIsOneSharedRegistry) {
    auto a = PrometheusStore::global();
    auto b = PrometheusStore::global();
    EXPECT_EQ(a, b);
    // Stores compare by the registry they share, and a default-constructed one has its own.
    EXPECT_NE(a, PrometheusStore{});
    auto p = PeerCounters::make("wg-global", "k");
    ASSERT_TRUE(register_peer(a.lock().registry(), p));
    EXPECT_NE(b.render().find("wg-global"), std::string::npos);
    // The global registry outlives this test, so the peer has to be taken out again; doing it
    // through b also shows that both handles reach the same registry.
    unregister_peer(b.lock().registry(), p);
    EXPECT_EQ(a.render().find("wg-global"), std::string::npos);
}

// Counters change, peers come and go and pages render, all at once. Every value a page
// shows must be one that was reported, never a torn value or a passing zero.
TEST(MetricsConcurrency, UpdatesWhilePagesRender) {
    PrometheusStore store;
    constexpr int kPeers = 50;
    // Both are whole numbers below 2^53, so a double holds them exactly and the page shows the
    // same digits as std::to_string.
    constexpr std::uint64_t kA = 123456789;
    constexpr std::uint64_t kB = 987654321;
    std::vector<PeerCounters> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(PeerCounters::make("wg0", "peer" + std::to_string(i)));
        peers.back().refresh(kA, kB);
        peers.back().set_handshake(kA);
        ASSERT_TRUE(register_peer(store.lock().registry(), peers.back()));
    }
    auto total = counter("inc_total", "h");
    ASSERT_TRUE(store.lock()->register_metric(total));

    std::atomic<bool> stop{false};
    std::atomic<int> bad_lines{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // refreshes, alternating between two reports
        for (int round = 0; !stop.load(); ++round)
            for (auto& p : peers) {
                p.refresh(round % 2 ? kA : kB, round % 2 ? kB : kA);
                p.set_handshake(round % 2 ? kA : kB);
            }
    });
    threads.emplace_back([&] {  // a peer that keeps being created and deleted
        while (!stop.load()) {
            auto churn = PeerCounters::make("wg1", "churn");
            // Values are set before registration, because a page rendered in between would show
            // the initial 0 and count as a bad line.
            churn.refresh(kA, kA);
            churn.set_handshake(kA);
            (void)register_peer(store.lock().registry(), churn);
            // Each call takes the lock anew, so a page can be rendered between the two and show
            // the churn peer.
            unregister_peer(store.lock().registry(), churn);
        }
    });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            // Two threads add 5000 each, so a lost update would leave the total below 10000.
            for (int i = 0; i < 5000; ++i) total->inc(1);
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            std::istringstream page(store.render());
            for (std::string line; std::getline(page, line);) {
                // HELP and TYPE lines start with #, so this picks out peer samples only; the value
                // follows the last space.
                if (line.starts_with("peer_")) {
                    const auto v = line.substr(line.rfind(' ') + 1);
                    if (v != std::to_string(kA) && v != std::to_string(kB)) ++bad_lines;
                }
            }
        }
        // The rendering thread sets the length of the run: the two open-ended loops stop after its
        // 200 pages.
        stop = true;
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad_lines.load(), 0);
    EXPECT_EQ(total->value(), 10000);
    // Three metrics for each of the 50 peers plus inc_total make 151. The churn loop ends only
    // after an unregister, so that peer is gone.
    EXPECT_EQ(store.lock()->sample_count(), 3u * kPeers + 1);
}

}  // namespace
