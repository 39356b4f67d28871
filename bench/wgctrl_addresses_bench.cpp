// The Linux backend's own work for set_addresses and for the replay on up(), at
// 80,000 addresses in one request (half IPv4, half IPv6). The kernel's work is
// not in these figures: adding an address takes it longer the more the link has
// already, far beyond what is measured here.
//   BM_SetAddressesBookkeeping: parse the texts and remember them (each once).
//   BM_UpReplayBookkeeping: what up() does besides the kernel: index the link's
//     dumped addresses and find the remembered ones that are missing.
//   BM_RememberByScan: the earlier way, comparing each address with every one
//     remembered; quadratic, so shown at 8,000 only.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../wgctrl/src/linux/prefix_set.hpp"
#include "../wgctrl/src/linux/rtnetlink.hpp"

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;

namespace {

std::vector<std::string> address_texts(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0)
            out.push_back("10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                          std::to_string(i & 255) + "/32");
        else
            out.push_back("fd00::" + std::to_string(i >> 16) + ":" + std::to_string(i & 0xffff) + "/128");
    }
    return out;
}

std::vector<wg::IpPrefix> parse_all(const std::vector<std::string>& texts) {
    std::vector<wg::IpPrefix> out;
    out.reserve(texts.size());
    for (const auto& t : texts)
        if (auto p = wg::parse_prefix(t)) out.push_back(*p);
    return out;
}

void BM_SetAddressesBookkeeping(benchmark::State& state) {
    const auto texts = address_texts(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const auto parsed = parse_all(texts);
        lx::PrefixSet remembered;
        remembered.reserve(parsed.size());
        for (const auto& p : parsed) remembered.insert(p);
        benchmark::DoNotOptimize(remembered.size());
    }
    state.counters["addresses"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SetAddressesBookkeeping)->Arg(80'000)->Unit(benchmark::kMillisecond);

void BM_UpReplayBookkeeping(benchmark::State& state) {
    const auto parsed = parse_all(address_texts(static_cast<std::size_t>(state.range(0))));
    lx::PrefixSet remembered;
    for (const auto& p : parsed) remembered.insert(p);
    // The link still has the IPv4 half; the IPv6 half went with the link going down.
    std::vector<lx::AddressEntry> dumped;
    for (const auto& p : parsed)
        if (!p.address.v6) dumped.push_back({1, p});
    for (auto _ : state) {
        lx::PrefixSet have;
        have.reserve(dumped.size());
        for (const auto& a : dumped) have.insert(a.address);
        std::size_t missing = 0;
        for (const auto& p : remembered.items()) missing += !have.contains(p);
        benchmark::DoNotOptimize(missing);
    }
    state.counters["addresses"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UpReplayBookkeeping)->Arg(80'000)->Unit(benchmark::kMillisecond);

void BM_RememberByScan(benchmark::State& state) {
    const auto parsed = parse_all(address_texts(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        std::vector<wg::IpPrefix> remembered;
        for (const auto& p : parsed) {
            bool known = false;
            for (const auto& a : remembered) known = known || a == p;
            if (!known) remembered.push_back(p);
        }
        benchmark::DoNotOptimize(remembered.size());
    }
    state.counters["addresses"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RememberByScan)->Arg(8'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
