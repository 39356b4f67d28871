// Peer creation through the API's own handlers, in-process against the fake tunnel backend:
// no HTTP and no Argon2 key check, so the figures are the handlers' cost (allowed-IP check,
// interface lock, address pool, counters, peer table) plus the fake device's.
//   BM_Create10kPeers/<autoalloc>   10,000 peers onto one fresh interface
//   BM_PeerCreateAt/<existing>      the cost of one more peer with 100 or 10,000 already there
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;

constexpr int kPeers = 10000;
using Clock = std::chrono::steady_clock;

std::unique_ptr<ApiHarness> g_api;

// One server for the whole run, stopped in main before the process's statics go.
ApiHarness& harness() {
    if (!g_api) {
        g_api = std::make_unique<ApiHarness>();
        g_api->world().set_logging(false);
    }
    return *g_api;
}

std::string peer_body(std::uint32_t n, bool autoalloc) {
    nlohmann::json j{{"pubkey", key_text(n)}, {"allowed_ips", {"10.200.0.0/16"}}, {"endpoint", "192.0.2.1:51820"},
                     {"keepalive", 25}};
    if (autoalloc) j["autoalloc"] = true;
    return j.dump();
}

bool make_interface(ApiHarness& api, const std::string& name) {
    return api.invoke("create_iface", {}, iface_body(name).dump()).status == boost::beast::http::status::ok;
}

void BM_Create10kPeers(benchmark::State& state) {
    auto& api = harness();
    const bool autoalloc = state.range(0) != 0;
    std::vector<std::string> bodies;
    for (int i = 0; i < kPeers; ++i) bodies.push_back(peer_body(static_cast<std::uint32_t>(i), autoalloc));
    int round = 0;
    std::chrono::nanoseconds timed{0};
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "bulk" + std::to_string(round++) + (autoalloc ? "a" : "");
        if (!make_interface(api, name)) {
            state.SkipWithError("interface creation failed");
            break;
        }
        state.ResumeTiming();
        const auto t0 = Clock::now();
        for (const auto& body : bodies) {
            auto r = api.invoke("create_peer", {name}, body);
            if (r.status != boost::beast::http::status::ok) {
                state.SkipWithError(("peer creation failed: " + r.body).c_str());
                break;
            }
        }
        timed += Clock::now() - t0;
        state.PauseTiming();
        api.invoke("delete_iface", {name});  // unregisters 20,000 counters; not what is measured
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPeers);
    state.counters["us_per_peer"] = timed.count() / 1e3 / static_cast<double>(state.iterations() * kPeers);
}
BENCHMARK(BM_Create10kPeers)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One more peer on an interface that already has `existing`: timed in batches of 100 creations,
// removed again untimed so the table stays at its size.
void BM_PeerCreateAt(benchmark::State& state) {
    auto& api = harness();
    const int existing = static_cast<int>(state.range(0));
    const std::string name = "steady" + std::to_string(existing);
    if (!make_interface(api, name)) {
        state.SkipWithError("interface creation failed");
        return;
    }
    for (int i = 0; i < existing; ++i) api.invoke("create_peer", {name}, peer_body(static_cast<std::uint32_t>(i), true));

    constexpr int kBatch = 100;
    std::vector<std::string> bodies, keys;
    for (int i = 0; i < kBatch; ++i) {
        const auto n = static_cast<std::uint32_t>(1000000 + i);
        bodies.push_back(peer_body(n, true));
        keys.push_back(key_text(n));
    }
    std::chrono::nanoseconds timed{0};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& body : bodies) {
            auto r = api.invoke("create_peer", {name}, body);
            if (r.status != boost::beast::http::status::ok) {
                state.SkipWithError(("peer creation failed: " + r.body).c_str());
                break;
            }
        }
        timed += Clock::now() - t0;
        state.PauseTiming();
        for (const auto& key : keys) api.invoke("delete_peer", {name, key});
        state.ResumeTiming();
    }
    api.invoke("delete_iface", {name});
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["us_per_peer"] = timed.count() / 1e3 / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_PeerCreateAt)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_api.reset();
    return 0;
}
