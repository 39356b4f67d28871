// Adding many peers to one interface: through the REST API (the daemon's own
// server and stages in-process, real Linux backend, one keep-alive connection),
// through the library's add_peer, straight to the UAPI socket one peer per
// write (the floor for one call), `wg set` once per peer, and one batched write.
// Each API call alternates with a one-peer UAPI write of the same peer, the
// server's key check (one Argon2id) run on its own and a heartbeat request, so
// the ratios hold on a loaded machine. The per-peer API runs use the cheapest
// hash libsodium makes; one more run at 1,000 peers uses a production-cost hash.
// Needs root, /dev/net/tun and the userspace implementation; prints "skipped"
// otherwise. Runs in a network namespace of its own (hvbench-<pid>).
// HVBENCH_SKIP_WG_SET=1 leaves out `wg set` (about a minute and a half). The namespace
// has a default route through a veth link unless HVBENCH_NO_DEFAULT_ROUTE=1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "../wgctrl/src/linux/process.hpp"
#include "../wgctrl/src/linux/uapi_client.hpp"
#include "../wgctrl/src/linux/uapi_codec.hpp"
#include "../wgctrl/src/linux/uapi_interface.hpp"
#include "bench_api.hpp"
#include "api/backends.hpp"
#include "api/runtime.hpp"
#include "api/server.hpp"
#include "api/stages.hpp"
#include "api/tokenauth.hpp"

#include <spdlog/spdlog.h>

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;
namespace uapi = wgctrl::linux_::uapi;
using bench::Clock;
using bench::die;
using bench::fresh_interface;
using bench::HttpClient;
using bench::us_since;

namespace {

struct Peer {
    std::string pubkey_b64;
    std::string allowed;   // unique /32
    std::string endpoint;  // loopback, so no packet leaves the namespace
    wg::Key key{};
};

std::vector<Peer> make_peers(std::size_t n) {
    std::vector<Peer> peers(n);
    for (std::size_t i = 0; i < n; ++i) {
        randombytes_buf(peers[i].key.data(), peers[i].key.size());
        peers[i].pubkey_b64 = wg::encode_key(peers[i].key);
        peers[i].allowed = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                           std::to_string(i & 255) + "/32";
        peers[i].endpoint = "127.0.0.1:" + std::to_string(20000 + i % 40000);
    }
    return peers;
}

uapi::PeerSpec spec_of(const Peer& p) {
    uapi::PeerSpec s;
    s.public_key = p.key;
    s.endpoint = wg::parse_socket_address(p.endpoint);
    s.allowed_ips = {*wg::parse_prefix(p.allowed)};
    return s;
}

struct Result {
    double total_us = 0;
    double at_100_us = 0;   // mean per peer, peers 51..150
    double at_last_us = 0;  // mean per peer, the last 100
};

Result summarize(const std::vector<double>& per_peer) {
    Result r;
    for (double v : per_peer) r.total_us += v;
    const std::size_t n = per_peer.size();
    std::size_t k = 0;
    for (std::size_t i = 50; i < 150 && i < n; ++i, ++k) r.at_100_us += per_peer[i];
    if (k) r.at_100_us /= double(k);
    k = 0;
    for (std::size_t i = n >= 100 ? n - 100 : 0; i < n; ++i, ++k) r.at_last_us += per_peer[i];
    if (k) r.at_last_us /= double(k);
    return r;
}

Result via_library(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::vector<double> per(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        wg::WgPeerConfig p;
        p.pubkey = peers[i].pubkey_b64;
        p.endpoint = peers[i].endpoint;
        p.allowed_ips = {peers[i].allowed};
        const auto t0 = Clock::now();
        auto r = iface->add_peer(p);
        per[i] = us_since(t0);
        if (!r) die("add_peer: " + r.error().msg);
    }
    return summarize(per);
}

Result via_raw_writes(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::vector<std::string> requests;
    requests.reserve(peers.size());
    for (const auto& p : peers) requests.push_back(uapi::add_peer_request(spec_of(p)));
    lx::UapiClient client("/var/run/wireguard/" + name + ".sock");
    std::vector<double> per(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto t0 = Clock::now();
        if (!client.set(requests[i])) die("UAPI set refused");
        per[i] = us_since(t0);
    }
    return summarize(per);
}

Result via_batch(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::string batch = "set=1\n";
    for (const auto& p : peers) uapi::append_peer(batch, spec_of(p));
    batch += '\n';
    lx::UapiClient client("/var/run/wireguard/" + name + ".sock");
    const auto t0 = Clock::now();
    if (!client.set(batch)) die("batched UAPI set refused");
    Result r;
    r.total_us = us_since(t0);
    return r;
}

Result via_wg_set(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::vector<double> per(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto t0 = Clock::now();
        auto child = lx::spawn("/usr/bin/wg",
                               {"set", name, "peer", peers[i].pubkey_b64, "endpoint", peers[i].endpoint, "allowed-ips",
                                peers[i].allowed},
                               {}, true);
        auto status = lx::wait_for(child.pid, std::chrono::seconds(30));
        per[i] = us_since(t0);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) die("wg set failed");
    }
    return summarize(per);
}

// --- the REST API -----------------------------------------------------------------------------

struct ApiResult {
    Result api;        // POST /api/v1/interface/<if>/peer, whole round trip
    Result raw;        // the same peer written straight to another interface's UAPI socket
    Result key_check;  // the server's key check of one request, run in the benchmark
    Result heartbeat;  // GET /api/v1/heartbeat: HTTP and routing, no key, no backend
    std::size_t reconnects = 0;
};

// The daemon's server and stages on the real backend, one interface, one POST per peer. Each
// API call alternates with a one-peer UAPI write of the same peer to a second interface, one key
// check and one heartbeat, so all four see the same load on a shared machine.
ApiResult via_api(const std::string& api_name, const std::string& raw_name, const std::vector<Peer>& peers,
                  const std::string& hash, const std::string& key) {
    api::Runtime runtime;  // one I/O thread per processor, as the daemon runs
    config::Config cfg;
    cfg.api.apikey = hash;
    api::ServerSettings settings;
    settings.address = boost::asio::ip::make_address("127.0.0.1");
    settings.port = 0;
    settings.handle_signals = false;
    ApiResult out;
    {
        api::ApiServer server(runtime, cfg, settings, api::platform_backends());
        api::add_standard_stages(server);
        spdlog::set_level(spdlog::level::err);
        if (auto started = server.start(); !started) die("API server did not start: " + started.error());
        spdlog::set_level(spdlog::level::err);  // start() lowers it to warnings
        HttpClient http(server.port());

        wg::Key priv;
        randombytes_buf(priv.data(), priv.size());
        const std::string create =
            std::string(R"({"name":")") + api_name + R"(","private_key":")" + wg::encode_key(priv) + "\"}";
        if (auto r = http.send("POST", "/api/v1/interface", key, create); r.status != 200)
            die("creating " + api_name + " through the API: " + std::to_string(r.status) + " " + r.body);

        auto raw_iface = fresh_interface(raw_name);
        lx::UapiClient raw("/var/run/wireguard/" + raw_name + ".sock");
        const api::tokenauth::AuthKeyProvider provider{hash};
        const std::string auth_value = "Bearer " + key;
        const std::string_view auth_values[] = {auth_value};

        std::vector<std::string> bodies, requests;
        bodies.reserve(peers.size());
        requests.reserve(peers.size());
        for (const auto& p : peers) {
            bodies.push_back(R"({"pubkey":")" + p.pubkey_b64 + R"(","allowed_ips":[")" + p.allowed +
                             R"("],"endpoint":")" + p.endpoint + "\"}");
            requests.push_back(uapi::add_peer_request(spec_of(p)));
        }
        const std::string target = "/api/v1/interface/" + api_name + "/peer";
        std::vector<double> t_api(peers.size()), t_raw(peers.size()), t_key(peers.size()), t_beat(peers.size());
        for (std::size_t i = 0; i < peers.size(); ++i) {
            auto t0 = Clock::now();
            auto r = http.send("POST", target, key, bodies[i]);
            t_api[i] = us_since(t0);
            if (r.status != 200) die("peer " + std::to_string(i) + ": " + std::to_string(r.status) + " " + r.body);

            t0 = Clock::now();
            if (!raw.set(requests[i])) die("UAPI set refused");
            t_raw[i] = us_since(t0);

            t0 = Clock::now();
            const auto checked = api::tokenauth::check_api_key(&provider, auth_values);
            t_key[i] = us_since(t0);
            if (checked != api::tokenauth::AuthResult::Ok) die("the key check refuses the benchmark's hash");

            t0 = Clock::now();
            if (http.send("GET", "/api/v1/heartbeat", key).status != 200) die("heartbeat failed");
            t_beat[i] = us_since(t0);
        }
        out.api = summarize(t_api);
        out.raw = summarize(t_raw);
        out.key_check = summarize(t_key);
        out.heartbeat = summarize(t_beat);

        if (auto r = http.send("DELETE", "/api/v1/interface/" + api_name, key); r.status != 200)
            std::fprintf(stderr, "deleting %s through the API: %d %s\n", api_name.c_str(), r.status, r.body.c_str());
        out.reconnects = http.reconnects;
        server.trigger_shutdown();
        server.wait();
    }
    runtime.shutdown();
    return out;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    bench::program = "uapi_peers_bench";
    if (!bench::userspace_or_skip()) return 0;
    const char* skip = std::getenv("HVBENCH_SKIP_WG_SET");
    const bool have_wg = ::access("/usr/bin/wg", X_OK) == 0 && !(skip && *skip && std::string(skip) != "0");
    // Like a machine on a network: a default route, which the API's bypass route for the
    // peers' endpoint host follows. HVBENCH_NO_DEFAULT_ROUTE=1 leaves it out, and with it
    // anything to bypass: every call then reads the routing table.
    const char* no_default = std::getenv("HVBENCH_NO_DEFAULT_ROUTE");
    const bench::OwnNetns netns("hvbench", !(no_default && *no_default && std::string(no_default) != "0"));
    const std::string pid = std::to_string(::getpid() % 100000);
    const std::string name = "hvb" + pid;
    int api_runs = 0;
    auto api_name = [&] { return "hva" + pid + "n" + std::to_string(api_runs++); };  // metrics outlive a run

    const std::string key = "benchmark key, not a secret";
    const std::string cheap = bench::argon2id_hash(key, 1, 8 * 1024);
    const std::string costly = bench::argon2id_hash(key, 3, 4096 * 1024);

    std::printf("%-8s %-40s %12s %12s %14s %14s\n", "peers", "method", "total ms", "us/peer", "us @51-150",
                "us @last 100");
    auto row = [](std::size_t n, const char* method, const Result& r, bool positions) {
        if (positions)
            std::printf("%-8zu %-40s %12.1f %12.2f %14.2f %14.2f\n", n, method, r.total_us / 1000,
                        r.total_us / double(n), r.at_100_us, r.at_last_us);
        else
            std::printf("%-8zu %-40s %12.1f %12.2f %14s %14s\n", n, method, r.total_us / 1000, r.total_us / double(n),
                        "-", "-");
    };
    auto minus = [](const Result& a, const Result& b) {
        return Result{a.total_us - b.total_us, a.at_100_us - b.at_100_us, a.at_last_us - b.at_last_us};
    };
    // The API's rows: the key check is subtracted as measured alongside, call by call.
    auto api_rows = [&](std::size_t n, const char* label, const ApiResult& a) {
        const Result net = minus(a.api, a.key_check);
        row(n, label, a.api, true);
        row(n, "  key check (measured apart)", a.key_check, true);
        row(n, "  API without the key check", net, true);
        row(n, "  GET /heartbeat (HTTP alone, no key)", a.heartbeat, true);
        row(n, "UAPI one-peer write, alternating", a.raw, true);
        std::printf("%-8zu ratio API without key check / one-peer write: %.2f (goal <= 1.5)\n", n,
                    net.total_us / a.raw.total_us);
        std::printf("%-8zu ratio API with key check / one-peer write: %.2f\n", n, a.api.total_us / a.raw.total_us);
        std::printf("%-8zu ratio API cost, last 100 / peers 51-150: %.2f without key check: %.2f (goal <= 1.0)\n", n,
                    a.api.at_last_us / a.api.at_100_us, net.at_last_us / net.at_100_us);
        if (a.reconnects) std::printf("%-8zu note: the API closed the connection %zu times\n", n, a.reconnects);
    };
    for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
        const auto peers = make_peers(n);

        // Key decoding that add_peer does, measured on its own.
        const auto k0 = Clock::now();
        for (const auto& p : peers)
            if (!wg::parse_key(p.pubkey_b64)) return 1;
        const double decode_us = us_since(k0);

        const ApiResult api = via_api(api_name(), name, peers, cheap, key);
        const Result lib = via_library(name, peers);
        const Result raw = via_raw_writes(name, peers);
        const Result batch = via_batch(name, peers);
        const Result wgset = have_wg ? via_wg_set(name, peers) : Result{};

        api_rows(n, "REST API, POST .../peer (cheap key hash)", api);
        row(n, "library add_peer", lib, true);
        std::printf("%-8zu %-40s %12.1f %12.2f\n", n, "  of which key decoding", decode_us / 1000, decode_us / double(n));
        row(n, "UAPI, one peer per write, alone", raw, true);
        if (have_wg) row(n, "wg set, one call per peer", wgset, true);
        row(n, "UAPI, one batched write", batch, false);
        std::printf("%-8zu ratio add_peer / one-peer write alone: %.2f (goal <= 1.5)\n", n, lib.total_us / raw.total_us);
        std::printf("%-8zu ratio add_peer cost, last 100 / peers 51-150: %.2f (goal <= 1.0, noise aside)\n", n,
                    lib.at_last_us / lib.at_100_us);
        if (have_wg) std::printf("%-8zu ratio wg set / one-peer write alone: %.2f\n", n, wgset.total_us / raw.total_us);
        std::printf("%-8zu ratio batched / one-peer write alone: %.2f\n", n, batch.total_us / raw.total_us);
        std::printf("\n");
        std::fflush(stdout);
    }

    // What every API request pays on top with a production-cost key hash.
    {
        const std::size_t n = 1000;
        const ApiResult api = via_api(api_name(), name, make_peers(n), costly, key);
        api_rows(n, "REST API, argon2id m=4096 KiB t=3 p=1", api);
    }
    return 0;
}
