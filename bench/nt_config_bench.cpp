// The WireGuard NT backend: what building the whole configuration buffer costs
// at 1, 100 and 10,000 peers (two allowed IPs each), what one add_peer and one
// remove_peer cost at 100 and 10,000 peers against a fake wireguard.dll that
// only takes the buffer (a change carries one peer, so both should be flat), and
// what reading back and walking the configuration of 10,000 peers costs against
// a fake that copies a prepared answer. The log level is warning, as the daemon
// runs after start-up, so the per-peer "endpoint:" line costs only its level check.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "windows/config_buffer.hpp"
#include "windows/nt_interface.hpp"

namespace {

using namespace wgctrl::windows_;
namespace wgc = wgctrl::platform_specific::common;

wgc::Key key_for(std::uint32_t n) {
    wgc::Key k{};
    std::memcpy(k.data(), &n, sizeof n);
    k[31] = 0x42;
    return k;
}

NtPeerEntry peer_for(std::uint32_t n) {
    NtPeerEntry p;
    p.public_key = key_for(n);
    p.endpoint = *wgc::parse_socket_address("192.0.2.1:51820");
    p.keepalive = 25;
    wgc::IpPrefix v4{{false, {10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n)}},
                     32};
    wgc::IpPrefix v6 = v4;
    v6.address.v6 = true;
    v6.address.bytes[0] = 0xfd;
    v6.length = 128;
    p.allowed_ips = {v4, v6};
    return p;
}

void BM_BuildConfigBuffer(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    NtDesiredConfig config;
    config.private_key = key_for(0xFFFFFFFF);
    config.listen_port = 51820;
    for (std::int64_t i = 0; i < state.range(0); ++i) config.peers.push_back(peer_for(static_cast<std::uint32_t>(i)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto buffer = build_config_buffer(config);
        bytes = buffer.size();
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildConfigBuffer)->Arg(1)->Arg(100)->Arg(10000);

// The fake driver: takes the buffer, as the real one would copy it.
std::size_t g_last_size = 0;
WgNtAdapterHandle HALVANE_WINAPI fake_open(const char16_t*) {
    return reinterpret_cast<WgNtAdapterHandle>(std::uintptr_t{1});
}
WgNtAdapterHandle HALVANE_WINAPI fake_create(const char16_t*, const char16_t*, const void*) { return nullptr; }
void HALVANE_WINAPI fake_close(WgNtAdapterHandle) {}
void HALVANE_WINAPI fake_luid(WgNtAdapterHandle, std::uint64_t* l) { *l = 1; }
Dword HALVANE_WINAPI fake_version() { return 1; }
Bool32 HALVANE_WINAPI fake_true() { return 1; }
void HALVANE_WINAPI fake_set_logger(WgNtLoggerCallback) {}
Bool32 HALVANE_WINAPI fake_logging(WgNtAdapterHandle, std::int32_t) { return 1; }
Bool32 HALVANE_WINAPI fake_get_state(WgNtAdapterHandle, std::int32_t*) { return 1; }
// What the driver answers a read with; the copy stands in for its own work.
std::vector<std::uint8_t> g_answer;
Bool32 HALVANE_WINAPI fake_get_config(WgNtAdapterHandle, void* config, Dword* bytes) {
    const auto size = static_cast<Dword>(g_answer.size());
    const bool fits = *bytes >= size;
    if (fits) std::memcpy(config, g_answer.data(), size);
    *bytes = size;
    return fits ? 1 : 0;
}
Bool32 HALVANE_WINAPI fake_set_config(WgNtAdapterHandle, const void* config, Dword bytes) {
    g_last_size = bytes;
    benchmark::DoNotOptimize(config);
    return 1;
}

std::unique_ptr<WgNtInterface> fake_interface(std::atomic<bool>& registered) {
    NtEnvironment env;
    env.load_library = [] {
        WgNtApi api{fake_create,   fake_open,      fake_close,     fake_luid,       fake_version,    fake_true,
                    fake_set_logger, fake_logging, fake_get_state, fake_logging,    fake_get_config, fake_set_config};
        return std::make_unique<WgNtLibrary>(api, nullptr);
    };
    env.logger_registered = &registered;
    return std::move(*WgNtInterface::create("bench0", env));
}

std::unique_ptr<WgNtInterface> interface_with_peers(std::atomic<bool>& registered, std::uint32_t n) {
    auto nt = fake_interface(registered);
    (void)nt->configure({wgc::encode_key(key_for(0xFFFFFFFF)), 51820});
    for (std::uint32_t i = 0; i < n; ++i)
        (void)nt->add_peer({wgc::encode_key(key_for(i)), {}, "192.0.2.1:51820", {"10.0.0.1/32", "fd00::1/128"}, 25});
    return nt;
}

// Each round adds the peer that makes n + 1 (timed) and takes it out again
// (untimed), or the other way round.
void peer_change(benchmark::State& state, bool time_the_add) {
    spdlog::set_level(spdlog::level::warn);
    std::atomic<bool> registered{false};
    const auto n = static_cast<std::uint32_t>(state.range(0));
    auto nt = interface_with_peers(registered, n);
    const std::string extra = wgc::encode_key(key_for(n));
    const wgc::WgPeerConfig peer{extra, {}, "192.0.2.2:51820", {"10.9.9.9/32", "fd00::9/128"}, 25};
    for (auto _ : state) {
        if (!time_the_add) state.PauseTiming();
        if (!nt->add_peer(peer)) state.SkipWithError("add_peer failed");
        if (time_the_add) {
            state.PauseTiming();
        } else {
            state.ResumeTiming();
        }
        const auto add_size = g_last_size;
        if (!nt->remove_peer(extra)) state.SkipWithError("remove_peer failed");
        if (time_the_add) {
            state.ResumeTiming();
            g_last_size = add_size;
        }
    }
    state.counters["peers"] = static_cast<double>(n + 1);
    state.counters["bytes"] = static_cast<double>(g_last_size);
}
void BM_AddPeer(benchmark::State& state) { peer_change(state, true); }
void BM_RemovePeer(benchmark::State& state) { peer_change(state, false); }
BENCHMARK(BM_AddPeer)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemovePeer)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The driver's answer for n peers with two allowed IPs each, read and walked
// (BM_ReadAndWalk), and also rendered into the per-peer status the API answers
// with (BM_ReadPeerStatus: key texts, endpoint texts).
void read_bench(benchmark::State& state, bool render) {
    spdlog::set_level(spdlog::level::warn);
    std::atomic<bool> registered{false};
    const auto n = static_cast<std::uint32_t>(state.range(0));
    auto nt = interface_with_peers(registered, n);
    NtDesiredConfig answer;
    answer.private_key = key_for(0xFFFFFFFF);
    for (std::uint32_t i = 0; i < n; ++i) answer.peers.push_back(peer_for(i));
    const auto buffer = build_config_buffer(answer);
    g_answer.assign(buffer.data(), buffer.data() + buffer.size());
    for (std::size_t off = layout::kInterfaceSize; off < g_answer.size(); off += layout::kPeerSize + 48)
        g_answer[off + layout::kPeerRxBytes] = 1;  // a little traffic
    for (auto _ : state) {
        if (render) {
            auto status = nt->get_peer_status();
            if (!status || status->size() != n) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(status);
        } else {
            auto peers = nt->read_driver_peers();
            if (!peers || peers->size() != n) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(peers);
        }
    }
    state.counters["peers"] = static_cast<double>(n);
    state.counters["bytes"] = static_cast<double>(g_answer.size());
}
void BM_ReadAndWalk(benchmark::State& state) { read_bench(state, false); }
void BM_ReadPeerStatus(benchmark::State& state) { read_bench(state, true); }
BENCHMARK(BM_ReadAndWalk)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPeerStatus)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
