// Address pool costs: the common take/release, and the worst case of a full pool.
#include <benchmark/benchmark.h>

#include "api/v1/ip_store.hpp"

using api::v1::types::IpStore;
using api::v1::types::kIpv4Last;

namespace {

void BM_TakeReleaseV4(benchmark::State& state) {
    IpStore store;
    for (auto _ : state) {
        auto n = store.take_v4();
        benchmark::DoNotOptimize(n);
        store.release_v4(*n);
    }
}
BENCHMARK(BM_TakeReleaseV4);

void BM_TakeReleaseV6(benchmark::State& state) {
    IpStore store;
    for (auto _ : state) {
        auto n = store.take_v6();
        benchmark::DoNotOptimize(n);
        store.release_v6(*n);
    }
}
BENCHMARK(BM_TakeReleaseV6);

// A peer creation's pair, given back as on a failed creation.
void BM_TakePairGiveBack(benchmark::State& state) {
    IpStore store;
    for (auto _ : state) {
        auto lease = store.take_pair();
        benchmark::DoNotOptimize(lease);
    }
}
BENCHMARK(BM_TakePairGiveBack);

// Many peers live at once: takes that keep 100,000 numbers in use, releasing the oldest.
void BM_TakeWithManyHeld(benchmark::State& state) {
    IpStore store;
    for (int i = 0; i < 100000; ++i) store.take_pair()->commit();
    std::uint64_t oldest = 2;
    for (auto _ : state) {
        auto lease = store.take_pair();
        lease->commit();
        store.release_v4(oldest);
        store.release_v6(oldest);
        ++oldest;
        if (oldest > kIpv4Last) oldest = 2;
    }
}
BENCHMARK(BM_TakeWithManyHeld);

IpStore& full_store() {
    static IpStore* store = [] {
        auto* s = new IpStore;
        while (s->take_v4()) {
        }
        return s;
    }();
    return *store;
}

// Every one of the 16,777,214 IPv4 numbers in use: the take walks the whole pool.
void BM_FullIpv4PoolDetected(benchmark::State& state) {
    IpStore& store = full_store();
    for (auto _ : state) {
        auto n = store.take_v4();
        if (n) state.SkipWithError("pool not full");
        benchmark::DoNotOptimize(n);
    }
    state.counters["pool_numbers"] = static_cast<double>(store.used_v4());
}
BENCHMARK(BM_FullIpv4PoolDetected)->Unit(benchmark::kMicrosecond);

// Only the number just behind the cursor is free: the longest successful walk.
void BM_LastFreeIpv4Number(benchmark::State& state) {
    IpStore& store = full_store();
    for (auto _ : state) {
        state.PauseTiming();
        const auto behind = store.cursor_v4();
        store.release_v4(behind);
        state.ResumeTiming();
        auto n = store.take_v4();
        if (n != behind) state.SkipWithError("unexpected number");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_LastFreeIpv4Number)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
