// Adding many peers to one interface: the library's add_peer against writing
// the same peers straight to the UAPI socket (one per write: the floor for one
// call), `wg set` once per peer, and one batched write. Needs root, /dev/net/tun
// and the userspace implementation; prints "skipped" otherwise. Runs in a
// network namespace of its own (hvbench-<pid>).
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../wgctrl/src/linux/process.hpp"
#include "../wgctrl/src/linux/uapi_client.hpp"
#include "../wgctrl/src/linux/uapi_codec.hpp"
#include "../wgctrl/src/linux/uapi_interface.hpp"

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;
namespace uapi = wgctrl::linux_::uapi;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Peer {
    std::string pubkey_b64;
    std::string allowed;  // unique /32
    wg::Key key{};
};

std::vector<Peer> make_peers(std::size_t n) {
    std::vector<Peer> peers(n);
    for (std::size_t i = 0; i < n; ++i) {
        randombytes_buf(peers[i].key.data(), peers[i].key.size());
        peers[i].pubkey_b64 = wg::encode_key(peers[i].key);
        peers[i].allowed = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
                           std::to_string(i & 255) + "/32";
    }
    return peers;
}

struct Result {
    double total_us = 0;
    double at_100_us = 0;   // mean per peer, peers 91..110
    double at_last_us = 0;  // mean per peer, the last 20
};

Result summarize(const std::vector<double>& per_peer) {
    Result r;
    for (double v : per_peer) r.total_us += v;
    const std::size_t n = per_peer.size();
    for (std::size_t i = 90; i < 110 && i < n; ++i) r.at_100_us += per_peer[i] / 20;
    for (std::size_t i = n >= 20 ? n - 20 : 0; i < n; ++i) r.at_last_us += per_peer[i] / 20;
    return r;
}

std::unique_ptr<lx::WgUapiInterface> fresh_interface(const std::string& name) {
    lx::CreateOptions o;
    const char* impl = std::getenv("WG_USERSPACE_IMPLEMENTATION");
    o.implementation = impl && *impl ? impl : "/usr/bin/wireguard-go";
    auto made = lx::WgUapiInterface::create(name, o);
    if (!made) {
        std::fprintf(stderr, "cannot create %s: %s\n", name.c_str(), made.error().msg.c_str());
        std::exit(1);
    }
    wg::Key priv;
    randombytes_buf(priv.data(), priv.size());
    if (!(*made)->configure({wg::encode_key(priv), std::nullopt})) std::exit(1);
    return std::move(*made);
}

Result via_library(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::vector<double> per(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        wg::WgPeerConfig p;
        p.pubkey = peers[i].pubkey_b64;
        p.allowed_ips = {peers[i].allowed};
        const auto t0 = Clock::now();
        auto r = iface->add_peer(p);
        per[i] = us_since(t0);
        if (!r) {
            std::fprintf(stderr, "add_peer: %s\n", r.error().msg.c_str());
            std::exit(1);
        }
    }
    return summarize(per);
}

Result via_raw_writes(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::vector<std::string> requests;
    requests.reserve(peers.size());
    for (const auto& p : peers) {
        uapi::PeerSpec s;
        s.public_key = p.key;
        s.allowed_ips = {*wg::parse_prefix(p.allowed)};
        requests.push_back(uapi::add_peer_request(s));
    }
    lx::UapiClient client("/var/run/wireguard/" + name + ".sock");
    std::vector<double> per(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto t0 = Clock::now();
        if (!client.set(requests[i])) std::exit(1);
        per[i] = us_since(t0);
    }
    return summarize(per);
}

Result via_batch(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::string batch = "set=1\n";
    for (const auto& p : peers) {
        uapi::PeerSpec s;
        s.public_key = p.key;
        s.allowed_ips = {*wg::parse_prefix(p.allowed)};
        uapi::append_peer(batch, s);
    }
    batch += '\n';
    lx::UapiClient client("/var/run/wireguard/" + name + ".sock");
    const auto t0 = Clock::now();
    if (!client.set(batch)) std::exit(1);
    Result r;
    r.total_us = us_since(t0);
    return r;
}

Result via_wg_set(const std::string& name, const std::vector<Peer>& peers) {
    auto iface = fresh_interface(name);
    std::vector<double> per(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto t0 = Clock::now();
        auto child = lx::spawn("/usr/bin/wg", {"set", name, "peer", peers[i].pubkey_b64, "allowed-ips", peers[i].allowed},
                               {}, true);
        auto status = lx::wait_for(child.pid, std::chrono::seconds(30));
        per[i] = us_since(t0);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) std::exit(1);
    }
    return summarize(per);
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    const char* impl = std::getenv("WG_USERSPACE_IMPLEMENTATION");
    const std::string implementation = impl && *impl ? impl : "/usr/bin/wireguard-go";
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || ::access(implementation.c_str(), X_OK) != 0) {
        std::printf("uapi_peers_bench: skipped (needs root, /dev/net/tun and %s)\n", implementation.c_str());
        return 0;
    }
    const bool have_wg = ::access("/usr/bin/wg", X_OK) == 0;
    const std::string ns = "hvbench-" + std::to_string(::getpid());
    if (std::system(("ip netns add " + ns).c_str()) != 0) return 1;
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        (void)std::system(("ip netns del " + ns).c_str());
        return 1;
    }
    ::close(fd);
    const std::string name = "hvb" + std::to_string(::getpid() % 100000);

    std::printf("%-8s %-28s %12s %12s %14s %14s\n", "peers", "method", "total ms", "us/peer", "us @100th", "us @last");
    for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
        const auto peers = make_peers(n);

        // Key decoding that add_peer does, measured on its own.
        const auto k0 = Clock::now();
        for (const auto& p : peers)
            if (!wg::parse_key(p.pubkey_b64)) return 1;
        const double decode_us = us_since(k0);

        const Result lib = via_library(name, peers);
        const Result raw = via_raw_writes(name, peers);
        const Result batch = via_batch(name, peers);
        const Result wgset = have_wg ? via_wg_set(name, peers) : Result{};

        auto row = [&](const char* method, const Result& r, bool positions) {
            if (positions)
                std::printf("%-8zu %-28s %12.1f %12.2f %14.2f %14.2f\n", n, method, r.total_us / 1000,
                            r.total_us / double(n), r.at_100_us, r.at_last_us);
            else
                std::printf("%-8zu %-28s %12.1f %12.2f %14s %14s\n", n, method, r.total_us / 1000,
                            r.total_us / double(n), "-", "-");
        };
        row("library add_peer", lib, true);
        std::printf("%-8zu %-28s %12.1f %12.2f\n", n, "  of which key decoding", decode_us / 1000, decode_us / double(n));
        row("UAPI, one peer per write", raw, true);
        if (have_wg) row("wg set, one call per peer", wgset, true);
        row("UAPI, one batched write", batch, false);
        std::printf("%-8zu ratio add_peer / one-peer write: %.2f (goal <= 1.5)\n", n, lib.total_us / raw.total_us);
        if (have_wg) std::printf("%-8zu ratio wg set / one-peer write:   %.2f\n", n, wgset.total_us / raw.total_us);
        std::printf("%-8zu ratio batched / one-peer write:  %.2f\n", n, batch.total_us / raw.total_us);
        std::printf("%-8zu add_peer cost, last peers / 100th: %.2f (goal <= 1.0, noise aside)\n", n,
                    lib.at_last_us / lib.at_100_us);
        std::fflush(stdout);
    }
    (void)std::system(("ip netns del " + ns).c_str());
    return 0;
}
