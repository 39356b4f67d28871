// Cost of one API-key verification: the floor of every key-protected request.
#include "api/tokenauth.hpp"

#include <benchmark/benchmark.h>

namespace {

// The parameters halvane-cfgtool writes: argon2id, m=4096, t=3, p=1, 32 bytes.
constexpr const char* kStored =
    "$argon2id$v=19$m=4096,t=3,p=1$MDEyMzQ1Njc4OWFiY2RlZg$yKu3VvxpnGuioOMoo23yIk+ovTMwsjQzEGrIn1aXYmc";

void BM_VerifyKey(benchmark::State& state) {
    const auto stored = api::tokenauth::parse_phc(kStored);
    if (!stored || !api::tokenauth::verify_key(*stored, "correct horse")) {
        state.SkipWithError("reference hash does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(api::tokenauth::verify_key(*stored, "correct horse"));
}
BENCHMARK(BM_VerifyKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
