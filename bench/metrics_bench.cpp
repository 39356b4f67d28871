// The metrics page with 10,000 peers over 10 interfaces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metrics/prometheus_store.hpp"

namespace {

// Measures a metrics store filled with 10,000 peers: rendering its page, refreshing the counters
// before a render, and adding and removing one peer. All three benchmarks work on one fixture that
// is built once and kept for the whole run. The refresh benchmark leaves its raised byte totals
// behind, while the registration benchmark takes out what it put in.
constexpr int kInterfaces = 10;
constexpr int kPeersPerInterface = 1000;

struct Stat {
    std::string pubkey;
    std::uint64_t rx_bytes;
    std::uint64_t tx_bytes;
};

// Index i means the same interface in names, peers and stats, and each Stat's pubkey is also a key
// in peers[i].
struct Daemon {
    metrics::PrometheusStore store;
    std::vector<std::string> names;
    std::vector<std::map<std::string, metrics::PeerCounters>> peers;
    std::vector<std::vector<Stat>> stats;

    Daemon() : peers(kInterfaces), stats(kInterfaces) {
        for (int i = 0; i < kInterfaces; ++i) {
            names.push_back("wg" + std::to_string(i));
            for (int p = 0; p < kPeersPerInterface; ++p) {
                // Key-shaped text: 44 characters of base64.
                std::string key = "p" + std::to_string(p) + "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/";
                // Nothing is cut off here: "p0" gives 40 characters and "p999" gives 42, so the
                // peer number keeps the keys distinct.
                key.resize(43, 'A');
                key += '=';
                auto counters = metrics::PeerCounters::make(names[i], key);
                (void)metrics::register_peer(store.lock().registry(), counters);
                peers[i].emplace(key, counters);
                stats[i].push_back({key, 1000000u + static_cast<std::uint64_t>(p) * 7919u,
                                    250000000u + static_cast<std::uint64_t>(p) * 104729u});
            }
        }
    }
};

// Built on the first call, which each benchmark makes before its timed loop.
Daemon& daemon() {
    static Daemon d;
    return d;
}

void BM_RenderPage(benchmark::State& state) {
    auto& d = daemon();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto page = d.store.render();
        bytes = page.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond);

// What a page request does besides the tunnel calls: refresh every interface, render.
void BM_RefreshAndRenderPage(benchmark::State& state) {
    auto& d = daemon();
    auto of = [](const metrics::PeerCounters& c) -> const metrics::PeerCounters& { return c; };
    std::uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < kInterfaces; ++i) {
            // The step grows each round (1, 2, 3, so 6 after three), giving every refresh a
            // changed sent total; rx_bytes stays as built.
            for (auto& s : d.stats[i]) s.tx_bytes += round;
            metrics::refresh_from_stats(d.stats[i], d.peers[i], of);
        }
        auto page = d.store.render();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_RefreshAndRenderPage)->Unit(benchmark::kMillisecond);

// Peer creation and deletion against a registry that already holds 20,000 counters.
void BM_RegisterUnregisterPeer(benchmark::State& state) {
    auto& d = daemon();
    for (auto _ : state) {
        auto c = metrics::PeerCounters::make("wg5", "newcomerAbCdEfGhIjKlMnOpQrStUvWxYz012345=");
        (void)metrics::register_peer(d.store.lock().registry(), c);
        // The temporary lock lasts until the end of this statement, so registering and
        // unregistering each take it separately.
        metrics::unregister_peer(d.store.lock().registry(), c);
    }
}
BENCHMARK(BM_RegisterUnregisterPeer);

}  // namespace

BENCHMARK_MAIN();
