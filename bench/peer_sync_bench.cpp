// The declarative peer sync, PUT /api/v1/interface/<if>/peers, on the real Linux backend:
// the daemon's server and stages in-process, wireguard-go behind them, one keep-alive
// connection, in a network namespace of its own (hvsync-<pid>). Figures, no verdicts:
//  1. 10,000 new peers in one sync against 10,000 POST .../peer, and against one batched
//     UAPI write of the same peers straight to the socket (what wireguard-go itself takes);
//  2. the same sync again: nothing differs, so no tunnel call;
//  3. a sync changing 100 of n peers against 100 DELETE + POST pairs, at 1,000 and 10,000;
//  4. resident memory per peer of this process (the daemon's code runs in it) and of
//     wireguard-go, across the first 10,000-peer sync.
// Rounds alternate the methods so the ratios hold on a loaded machine. The tunnel calls are
// counted by a wrapper around the backend's interfaces (on Linux each apply_peer_changes is
// one UAPI set). Needs root, /dev/net/tun and the userspace implementation; prints "skipped"
// otherwise. HVSYNC_ROUNDS (3) and HVSYNC_PRODUCTION=0 (skip the production-cost hash) tune it;
// HVSYNC_ONLY_RESYNC=1 stops after 2 (HVSYNC_RESYNCS of them, for a profiler), and
// HVSYNC_ONLY_STEPS=1 runs only the handler's steps apart (decoding, checks, the answer, and the
// answer written straight as text, what a writer without the document would save).
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "../wgctrl/src/linux/uapi_client.hpp"
#include "../wgctrl/src/linux/uapi_codec.hpp"
#include "api/backends.hpp"
#include "api/envelope.hpp"
#include "api/response_text.hpp"
#include "api/runtime.hpp"
#include "api/server.hpp"
#include "api/stages.hpp"
#include "api/v1/types.hpp"
#include "bench_api.hpp"

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;
namespace uapi = wgctrl::linux_::uapi;
using bench::Clock;
using bench::die;
using bench::us_since;

namespace {

// --- tunnel calls, counted ------------------------------------------------------------------

struct TunnelCalls {
    // The increments come from the server's threads while the benchmark's own thread reads them,
    // hence atomics. apply_ns sums nanoseconds over all batched calls.
    std::atomic<std::uint64_t> add{0}, remove{0}, apply{0}, apply_ns{0};
};
// One set of counters for the whole process, shared by every server started in it and never reset.
// A figure is therefore always the difference of two snapshots.
TunnelCalls calls;

// A plain copy of the counters that can be added and subtracted, with the batched time turned into
// microseconds like the benchmark's other timings.
struct CallCount {
    std::uint64_t add, remove, apply;
    double apply_us;
};
// The four loads are separate, so the result is consistent only while no request is running. The
// callers take it between requests on their single connection. 2,500,000 ns counted come out as
// 2,500 µs.
CallCount snapshot() {
    return {calls.add.load(), calls.remove.load(), calls.apply.load(), double(calls.apply_ns.load()) / 1000};
}
// The later snapshot goes on the left: the counts are unsigned and would wrap round to huge values
// the other way.
CallCount operator-(const CallCount& a, const CallCount& b) {
    return {a.add - b.add, a.remove - b.remove, a.apply - b.apply, a.apply_us - b.apply_us};
}
// Sums the differences of several rounds, so a total leaves out the calls made between the timed
// stretches.
CallCount operator+(const CallCount& a, const CallCount& b) {
    return {a.add + b.add, a.remove + b.remove, a.apply + b.apply, a.apply_us + b.apply_us};
}

// The backend's interface, with its peer calls counted and the batched call timed.
class CountingInterface final : public wg::WgInterface {
public:
    // Takes over the wrapped interface, which must not be null: each method forwards to it without
    // a test.
    explicit CountingInterface(std::unique_ptr<wg::WgInterface> inner) : inner_(std::move(inner)) {}
    wg::WgResult<void> configure(const wg::WgInterfaceSettings& s) override { return inner_->configure(s); }
    wg::WgResult<void> add_peer(const wg::WgPeerConfig& p) override {
        // Counted before the call is passed on, so a call that fails counts as well.
        ++calls.add;
        return inner_->add_peer(p);
    }
    std::vector<wg::WgPeerConfig> list_peers() override { return inner_->list_peers(); }
    wg::WgResult<wg::WgPeerConfig> find_peer(const std::string& k) override { return inner_->find_peer(k); }
    wg::WgResult<void> remove_peer(const std::string& k) override {
        ++calls.remove;
        return inner_->remove_peer(k);
    }
    wg::WgResult<void> apply_peer_changes(const wg::PeerChanges& c) override {
        ++calls.apply;
        // The clock covers the inner call alone, which lets new_peers show how much of a sync is
        // spent in the tunnel and how much in the daemon's own code.
        const auto t0 = Clock::now();
        auto r = inner_->apply_peer_changes(c);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
        // Added whatever the outcome: a failed batch contributes its time too, and its error goes
        // back to the caller unchanged.
        calls.apply_ns += std::uint64_t(took.count());
        return r;
    }
    bool is_up() override { return inner_->is_up(); }
    wg::WgResult<std::vector<wg::PeerStatus>> get_peer_status() override { return inner_->get_peer_status(); }
    wg::WgResult<std::vector<wg::PeerTrafficStat>> get_traffic_stats() override {
        return inner_->get_traffic_stats();
    }
    std::string get_luid() override { return inner_->get_luid(); }
    bool up() override { return inner_->up(); }
    bool down() override { return inner_->down(); }
    wg::WgResult<void> set_addresses(const std::vector<std::string>& a) override { return inner_->set_addresses(a); }

private:
    std::unique_ptr<wg::WgInterface> inner_;
};

// Only create_interface is replaced; the other backend functions stay the platform's. The wrapper
// goes round each interface the server creates, so the server runs its normal code and needs no
// knowledge of the counting.
api::Backends counting_backends() {
    auto b = api::platform_backends();
    // The original function is copied into the lambda before the member is overwritten. Calling
    // b.create_interface from inside the lambda instead would make it call itself.
    b.create_interface = [make = b.create_interface](const std::string& name)
        -> wg::WgResult<std::unique_ptr<wg::WgInterface>> {
        auto made = make(name);
        // A failed creation is handed on with its own error, since there is no interface to wrap.
        if (!made) return std::unexpected(std::move(made.error()));
        return std::make_unique<CountingInterface>(std::move(*made));
    };
    return b;
}

// --- peers and bodies -----------------------------------------------------------------------

struct Peer {
    // The same key twice: as base64 text for the JSON bodies and paths, and in `key` as raw bytes
    // for the UAPI batch.
    std::string pubkey;
    wg::Key key{};
    bool second = false;  // variant B: a second allowed IP, what the change syncs toggle
    std::string allowed_json() const {
        return R"([")" + allowed(false) + (second ? R"(",")" + allowed(true) : std::string()) + R"("])";
    }
    // `b` picks the address range, false for the first address and true for the extra one. Both
    // share the suffix, so they are unique per peer within their range.
    std::string allowed(bool b) const { return (b ? "172.16." : "10.0.") + suffix; }
    std::string endpoint;
    std::string suffix;  // unique "x.y/32" per peer
};

// Random keys, with addresses and ports derived from the index. Peer 300 gets suffix "1.44/32"
// (300 >> 8 is 1, 300 & 255 is 44) and port 20300. Suffixes repeat from 65,536 peers on and ports
// from 40,000, both well above the sizes used here.
std::vector<Peer> make_peers(std::size_t n) {
    std::vector<Peer> peers(n);
    for (std::size_t i = 0; i < n; ++i) {
        randombytes_buf(peers[i].key.data(), peers[i].key.size());
        peers[i].pubkey = wg::encode_key(peers[i].key);
        peers[i].suffix = std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "/32";
        peers[i].endpoint = "127.0.0.1:" + std::to_string(20000 + i % 40000);
    }
    return peers;
}

// Nothing is escaped, because base64, addresses and ports hold no character that JSON would need
// escaped. A new field with free text would have to change that.
std::string peer_json(const Peer& p) {
    return R"({"pubkey":")" + p.pubkey + R"(","allowed_ips":)" + p.allowed_json() + R"(,"endpoint":")" + p.endpoint +
           "\"}";
}

std::string sync_body(const std::vector<Peer>& peers) {
    std::string out = R"({"peers":[)";
    // Even a peer with two allowed IPs takes about 140 characters with its comma, so 150 each lets
    // the body grow without being reallocated.
    out.reserve(peers.size() * 150);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i) out += ',';
        out += peer_json(peers[i]);
    }
    return out + "]}";
}

// Builds the same peers as sync_body in the text form of the UAPI socket, so that the write
// without the API carries equal work.
std::string batch_request(const std::vector<Peer>& peers) {
    std::string batch = "set=1\n";
    for (const auto& p : peers) {
        uapi::PeerSpec s;
        s.public_key = p.key;
        s.endpoint = wg::parse_socket_address(p.endpoint);
        // The prefixes come from make_peers and always parse, which is why the results are
        // dereferenced directly.
        s.allowed_ips = {*wg::parse_prefix(p.allowed(false))};
        if (p.second) s.allowed_ips.push_back(*wg::parse_prefix(p.allowed(true)));
        uapi::append_peer(batch, s);
    }
    // The extra newline makes the empty line that ends a UAPI request.
    return batch + '\n';
}

// --- figures --------------------------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Formats median, smallest and largest value, each divided by `scale`: {1000, 3000, 2000} with
// scale 1000 becomes "2.0 (1.0-3.0)". The list must not be empty, as the smallest and largest are
// read through iterators, and `fmt` must take exactly one double.
std::string spread(const std::vector<double>& v, double scale = 1, const char* fmt = "%.1f") {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[128], a[32], b[32], m[32];
    std::snprintf(m, sizeof m, fmt, median(v) / scale);
    std::snprintf(a, sizeof a, fmt, *lo / scale);
    std::snprintf(b, sizeof b, fmt, *hi / scale);
    std::snprintf(buf, sizeof buf, "%s (%s-%s)", m, a, b);
    return buf;
}

void uptime(const char* when) {
    std::printf("load average %s: ", when);
    // The command writes to the same output from a process of its own. Without the flush, the
    // buffered label could appear after its line.
    std::fflush(stdout);
    (void)std::system("uptime");
}

// CPU time of this whole process (server threads and the waiting client), in µs.
double cpu_us() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User and system time added up: 1 s and 250,000 µs make 1,250,000 µs. Time spent in
    // wireguard-go is not in it, as that is another process.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The sync's answer counts.
struct Counts {
    // -1 stands for a count the answer did not contain, so a missing field cannot pass for a real
    // zero in the callers' checks.
    long added = -1, changed = -1, removed = -1, unchanged = -1;
};
// The counts close the answer, after the peer list: read them from there, so that reading
// the answer costs the benchmark next to nothing.
Counts counts_of(const std::string& body) {
    // Searched from the end, so the long peer list before the counts is not scanned for it.
    const auto at = body.rfind(R"("added":)");
    if (body.rfind(R"({"status":"ok")", 0) != 0 || at == std::string::npos)
        die("sync answer is not the envelope: " + body.substr(0, 200));
    // Each key is looked up from "added" onwards, so the counts must follow it in the answer. The
    // 3 skips two quotes and the colon: in "added":100 the number starts 5 + 3 = 8 characters
    // after the match, and strtol stops at the comma or brace behind it.
    auto value = [&](const char* k) {
        const auto pos = body.find("\"" + std::string(k) + "\":", at);
        return pos == std::string::npos ? -1L : std::strtol(body.c_str() + pos + std::strlen(k) + 3, nullptr, 10);
    };
    return {value("added"), value("changed"), value("removed"), value("unchanged")};
}

// wireguard-go's process for one interface (a child of this process, its name the argument).
std::optional<pid_t> implementation_pid(const std::string& ifname) {
    for (pid_t pid : bench::own_children()) {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
        // A child may have ended since the list was taken; it is passed over.
        if (!f) continue;
        char buf[256];
        // One byte is left free for the terminator, so the buffer can be read as a C string even
        // when the command line fills it.
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const std::string exe(buf);
        // The first string ends at its NUL and the argument begins one byte later. For
        // "wireguard-go" that is offset 13, and only if so many bytes were read; otherwise the
        // argument counts as empty.
        const std::string arg = exe.size() + 1 < n ? std::string(buf + exe.size() + 1) : std::string();
        if (arg == ifname) return pid;
    }
    return std::nullopt;
}

// --- the API --------------------------------------------------------------------------------

class Api {
public:
    // Brings up a complete server with the counting backends and one client for it. The
    // configuration gets only the hash, while the plain key stays here to be sent with each
    // request. The stages must be added before start().
    Api(const std::string& hash, std::string key) : key_(std::move(key)) {
        config::Config cfg;
        cfg.api.apikey = hash;
        api::ServerSettings settings;
        settings.address = boost::asio::ip::make_address("127.0.0.1");
        // Port 0 lets the system choose a free one, so the client can be made only after start(),
        // when server_->port() is known.
        settings.port = 0;
        settings.handle_signals = false;
        server_ = std::make_unique<api::ApiServer>(runtime_, cfg, settings, counting_backends());
        api::add_standard_stages(*server_);
        spdlog::set_level(spdlog::level::err);
        if (auto started = server_->start(); !started) die("API server did not start: " + started.error());
        spdlog::set_level(spdlog::level::err);  // start() lowers it to warnings
        http_ = std::make_unique<bench::HttpClient>(server_->port());
    }
    ~Api() {
        // The order matters: the client's connection goes first, then the server is told to stop
        // and waited for, and the runtime it was built on is shut down last.
        http_.reset();
        server_->trigger_shutdown();
        server_->wait();
        server_.reset();
        runtime_.shutdown();
    }

    // Every request goes through here: it adds the API prefix and the key, and checks first that
    // the connection has not sat idle too long.
    bench::HttpClient::Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
        http_->reconnect_if_idle();
        return http_->send(method, "/api/v1" + target, key_, body);
    }
    // Called just before a clock is started, so that a reconnect after a pause falls outside the
    // measured time.
    void fresh() { http_->reconnect_if_idle(); }

    // Creates an interface with a random private key and no peers. A failure ends the benchmark,
    // as every later figure would rest on it.
    void create(const std::string& name) {
        wg::Key priv;
        randombytes_buf(priv.data(), priv.size());
        const std::string body =
            std::string(R"({"name":")") + name + R"(","private_key":")" + wg::encode_key(priv) + "\"}";
        if (auto r = send("POST", "/interface", body); r.status != 200)
            die("creating " + name + ": " + std::to_string(r.status) + " " + r.body);
    }
    void remove(const std::string& name) {
        if (auto r = send("DELETE", "/interface/" + name); r.status != 200)
            die("deleting " + name + ": " + std::to_string(r.status) + " " + r.body);
    }

    // One timed sync; dies unless it answers 200.
    struct Synced {
        // Wall-clock time from sending the request until the whole reply is in, in microseconds.
        double us;
        double cpu_us;  // this process's, so not wireguard-go's
        Counts counts;
        CallCount tunnel;
    };
    // Measures one PUT in three ways at once: wall time, CPU time and tunnel calls. The body is
    // built by the caller, so its cost stays outside.
    Synced sync(const std::string& name, const std::string& body) {
        fresh();
        const auto before = snapshot();
        const double c0 = cpu_us();
        // The wall clock starts last and is read first afterwards, which keeps the snapshot and
        // the CPU reading out of it.
        const auto t0 = Clock::now();
        auto r = send("PUT", "/interface/" + name + "/peers", body);
        const double us = us_since(t0);
        const double cpu = cpu_us() - c0;
        if (r.status != 200) die("sync of " + name + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300));
        // The answer is searched for its counts only here, after both clocks have been read.
        return {us, cpu, counts_of(r.body), snapshot() - before};
    }
    // Sends the same JSON object for a peer as the sync's list holds, so both ways give the daemon
    // the same data for it.
    void post(const std::string& name, const Peer& p) {
        if (auto r = send("POST", "/interface/" + name + "/peer", peer_json(p)); r.status != 200)
            die("POST peer: " + std::to_string(r.status) + " " + r.body);
    }
    void del(const std::string& name, const Peer& p) {
        // Standard base64 holds '/' and '+', which a path segment must escape.
        std::string k;
        // A key such as "a+b/c=" becomes "a%2Bb%2Fc%3D". An unescaped slash would split the key
        // into two path segments.
        for (char c : p.pubkey)
            k += c == '/' ? "%2F" : c == '+' ? "%2B" : c == '=' ? "%3D" : std::string(1, c);
        if (auto r = send("DELETE", "/interface/" + name + "/peer/" + k); r.status != 200)
            die("DELETE peer: " + std::to_string(r.status) + " " + r.body);
    }
    std::size_t reconnects() const { return http_->reconnects; }

private:
    // Declared before the server, which is constructed with it, so it also outlives the server
    // when the members are destroyed.
    api::Runtime runtime_;
    std::unique_ptr<api::ApiServer> server_;
    std::unique_ptr<bench::HttpClient> http_;
    std::string key_;
};

// Hands out interface names: prefix "hsy4242" gives "hsy4242n0", then "hsy4242n1". It is passed by
// reference so that the count runs on through all the measurements and both servers.
struct Names {
    std::string prefix;
    int next = 0;
    // Interface names are never reused: the metrics of a run outlive it.
    std::string operator()() { return prefix + "n" + std::to_string(next++); }
};

// --- 1, 2 and 4: 10,000 new peers ---------------------------------------------------------

void first_sync_memory_and_resync(Api& api, Names& names, std::size_t n, int resyncs) {
    const auto peers = make_peers(n);
    const std::string body = sync_body(peers);
    const std::string name = names();
    api.create(name);
    const auto wg_pid = implementation_pid(name);
    // Gives freed heap pages back to the system before the baseline. Otherwise the sync could fill
    // pages that already count as resident, and the growth per peer would look too small.
    malloc_trim(0);
    const long self_before = bench::rss_kib();
    // The -1 only fills the variable when the process was not found; the line that would print it
    // is then skipped.
    const long wg_before = wg_pid ? bench::rss_kib(std::to_string(*wg_pid)) : -1;
    const auto first = api.sync(name, body);
    // Read before trimming, this includes memory the allocator has freed but still holds. The
    // second reading after malloc_trim comes closer to what the peers keep. A growth of 10,000 KiB
    // over 10,000 peers is 1,024 bytes each.
    const long self_after = bench::rss_kib();
    malloc_trim(0);
    const long self_trimmed = bench::rss_kib();
    const long wg_after = wg_pid ? bench::rss_kib(std::to_string(*wg_pid)) : -1;
    std::printf("\n4. memory across the first sync of %zu peers (this process: the daemon's server and backend "
                "in-process; body %.2f MB, built before)\n",
                n, double(body.size()) / 1e6);
    std::printf("   sync %.1f ms, added %ld, tunnel calls: %lu batched, %lu add, %lu remove\n", first.us / 1000,
                first.counts.added, first.tunnel.apply, first.tunnel.add, first.tunnel.remove);
    std::printf("   this process: RSS %ld -> %ld KiB: %.0f bytes/peer; after malloc_trim %ld KiB: %.0f bytes/peer\n",
                self_before, self_after, double(self_after - self_before) * 1024 / double(n), self_trimmed,
                double(self_trimmed - self_before) * 1024 / double(n));
    if (wg_pid)
        std::printf("   wireguard-go (pid %d): RSS %ld -> %ld KiB: %.0f bytes/peer\n", *wg_pid, wg_before, wg_after,
                    double(wg_after - wg_before) * 1024 / double(n));

    std::vector<double> t, cpu;
    CallCount tunnel{};
    Counts last;
    // At least one pass is needed, since spread() cannot take an empty list; main passes a
    // positive number. Tunnel calls are summed over all passes, while the answer's counts shown
    // are those of the last.
    for (int r = 0; r < resyncs; ++r) {
        const auto again = api.sync(name, body);
        t.push_back(again.us);
        cpu.push_back(again.cpu_us);
        tunnel = tunnel + again.tunnel;
        last = again.counts;
    }
    std::printf("\n2. the same %zu peers again, %d times (goal under 50 ms)\n", n, resyncs);
    std::printf("   time ms: %s; CPU ms of this process: %s; answer: added %ld changed %ld removed %ld unchanged %ld; "
                "tunnel calls in all: %lu batched, %lu add, %lu remove\n",
                spread(t, 1000).c_str(), spread(cpu, 1000).c_str(), last.added, last.changed, last.removed,
                last.unchanged, tunnel.apply, tunnel.add, tunnel.remove);
    api.remove(name);
}

// Times three ways of adding the same n peers, each on a new interface so that they really are
// new. `posts` is how many single POSTs are timed; when it is below n, their time is scaled up to
// n peers.
void new_peers(Api& api, Names& names, std::size_t n, int rounds, const char* hash_label, std::size_t posts) {
    const auto peers = make_peers(n);
    const std::string body = sync_body(peers);
    // Both request texts are made once, outside the clocks, and reused in every round.
    const std::string batch = batch_request(peers);
    std::vector<double> t_sync, t_post, t_batch, t_apply, ratio, floor_ratio;
    CallCount sync_calls{}, post_calls{};
    for (int r = 0; r < rounds; ++r) {
        // Filled in by the lambdas below and read once all three have run, so the order of the
        // methods can change from round to round.
        double s = 0, p = 0, b = 0;
        auto do_sync = [&] {
            const std::string name = names();
            api.create(name);
            const auto done = api.sync(name, body);
            // A sync that added fewer peers would look faster than it is, so it stops the run.
            if (done.counts.added != long(n)) die("sync added " + std::to_string(done.counts.added));
            s = done.us;
            t_apply.push_back(done.tunnel.apply_us);
            sync_calls = sync_calls + done.tunnel;
            api.remove(name);
        };
        auto do_posts = [&] {
            const std::string name = names();
            api.create(name);
            api.fresh();
            const auto before = snapshot();
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < posts; ++i) api.post(name, peers[i]);
            // Scaled to n peers: 1,000 POSTs taking 2 s count as 20 s for 10,000. With posts equal
            // to n the factor is 1.
            p = us_since(t0) * double(n) / double(posts);
            post_calls = post_calls + (snapshot() - before);
            api.remove(name);
        };
        auto do_batch = [&] {
            const std::string name = names();
            auto iface = bench::fresh_interface(name);
            // The write goes straight to the interface's socket, past both the API and the
            // counting wrapper, so it appears in none of the tunnel call counts.
            lx::UapiClient client("/var/run/wireguard/" + name + ".sock");
            const auto t0 = Clock::now();
            if (!client.set(batch)) die("batched UAPI set refused");
            b = us_since(t0);
        };
        // Alternate the order so neither method always runs first after a quiet spell.
        if (r % 2 == 0) {
            do_sync();
            do_posts();
            do_batch();
        } else {
            do_batch();
            do_posts();
            do_sync();
        }
        t_sync.push_back(s);
        t_post.push_back(p);
        t_batch.push_back(b);
        // The ratio is taken within each round and its median reported later. Load that slows a
        // whole round affects both sides and largely cancels out.
        ratio.push_back(s / p);
        floor_ratio.push_back(b / p);
        std::printf("   round %d: sync %.0f ms, POSTs %.0f ms%s, batched UAPI write %.0f ms: ratio %.3f\n", r + 1,
                    s / 1000, p / 1000, posts == n ? "" : " (scaled)", b / 1000, s / p);
        std::fflush(stdout);
    }
    std::printf("1. %zu new peers, %s, %d rounds: median (min-max)\n", n, hash_label, rounds);
    std::printf("   one PUT .../peers:                     %s ms  (of which the tunnel call %s ms)\n",
                spread(t_sync, 1000).c_str(), spread(t_apply, 1000).c_str());
    // A scaled figure is labelled as such, with the number of POSTs really timed and the factor.
    if (posts == n)
        std::printf("   %zu x POST .../peer:                %s ms\n", n, spread(t_post, 1000).c_str());
    else
        std::printf("   %zu x POST .../peer, x%zu:          %s ms  (%zu POSTs timed, times %zu: the per-call cost "
                    "does not grow with the peers already there)\n",
                    posts, n / posts, spread(t_post, 1000).c_str(), posts, n / posts);
    std::printf("   one batched UAPI write, no API:        %s ms\n", spread(t_batch, 1000).c_str());
    std::printf("   ratio sync / POSTs (goal <= 0.35):     %s\n", spread(ratio, 1, "%.3f").c_str());
    std::printf("   ratio batched write / POSTs (floor):   %s\n", spread(floor_ratio, 1, "%.3f").c_str());
    std::printf("   tunnel calls: syncs %lu batched + %lu add; POSTs %lu add + %lu batched\n", sync_calls.apply,
                sync_calls.add, post_calls.add, post_calls.apply);
    std::fflush(stdout);
}

// The answer's peer list as a writer straight into text would make it, for the figure of what
// that saves; checked byte for byte against the document's dump below.
void append_string(std::string& out, const std::string& v) {
    const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
        // The casts make a byte such as 0xC3 compare as 195 whether or not char is signed on the
        // platform.
        return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
    });
    if (plain) {
        out += '"';
        out += v;
        out += '"';
    } else {
        out += nlohmann::ordered_json(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
}

// The order of the fields and the omission of absent ones must match what to_json produces, or the
// comparison in phases() ends the run. A field added there has to be added here too.
void append_peer(std::string& out, const api::v1::types::PeerConfig& p) {
    out += R"({"pubkey":)";
    append_string(out, p.pubkey);
    // The comma joins both appends into one statement, so the `if` governs the name and the value
    // together.
    if (p.psk) out += R"(,"psk":)", append_string(out, *p.psk);
    if (p.endpoint) out += R"(,"endpoint":)", append_string(out, *p.endpoint);
    out += R"(,"allowed_ips":[)";
    for (std::size_t i = 0; i < p.allowed_ips.size(); ++i) {
        if (i) out += ',';
        append_string(out, p.allowed_ips[i]);
    }
    out += ']';
    if (p.keepalive) out += R"(,"keepalive":)" + std::to_string(*p.keepalive);
    // A value that is present but false is still written; only an absent one is left out.
    if (p.autoalloc) out += *p.autoalloc ? R"(,"autoalloc":true)" : R"(,"autoalloc":false)";
    if (p.autoalloc_v4) out += R"(,"autoalloc_v4":)" + std::to_string(*p.autoalloc_v4);
    if (p.autoalloc_v6) out += R"(,"autoalloc_v6":)" + std::to_string(*p.autoalloc_v6);
    out += '}';
}

// Where the time of a sync of n new peers goes, the daemon's own steps run apart on the same
// body: decoding, the checks of every peer, rendering the answer.
void phases(std::size_t n) {
    const auto peers = make_peers(n);
    const std::string body = sync_body(peers);
    std::vector<double> t_decode, t_check, t_build, t_text, t_free, t_direct;
    std::size_t bytes = 0;
    for (int r = 0; r < 5; ++r) {
        auto t0 = Clock::now();
        auto list = api::v1::types::decode<api::v1::types::PeerList>(body);
        t_decode.push_back(us_since(t0));
        if (!list) die("decode: " + list.error().detail);
        t0 = Clock::now();
        for (const auto& p : list->peers)
            if (!wg::check_peer({p.pubkey, p.psk, p.endpoint, p.allowed_ips, p.keepalive})) die("check_peer");
        t_check.push_back(us_since(t0));
        // The answer as the handler makes it: a document of every peer, the envelope, the text.
        t0 = Clock::now();
        // Held by pointer so that freeing the document can be timed on its own, through reset()
        // below.
        auto answer = std::make_unique<nlohmann::ordered_json>();
        {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            // Moved into the answer afterwards, so the list of peers is built once and not copied.
            for (const auto& p : list->peers) out.push_back(api::v1::types::to_json(p));
            (*answer)["peers"] = std::move(out);
            (*answer)["added"] = n;
        }
        t_build.push_back(us_since(t0));
        t0 = Clock::now();
        std::string from_document;
        {
            auto res = api::ok(*answer);
            bytes = api::response_text(res, 11, true).size();
            // Taken only after the HTTP text was made from the response, and kept as the reference
            // for the direct version.
            from_document = std::move(res.body);
        }
        t_text.push_back(us_since(t0));
        t0 = Clock::now();
        answer.reset();
        t_free.push_back(us_since(t0));

        t0 = Clock::now();
        {
            std::string body_text = R"({"status":"ok","data":{"peers":[)";
            // The 64 bytes on top leave room to spare, so the text is not reallocated while it
            // grows.
            body_text.reserve(from_document.size() + 64);
            for (std::size_t i = 0; i < list->peers.size(); ++i) {
                if (i) body_text += ',';
                append_peer(body_text, list->peers[i]);
            }
            // Closes the list, adds the count, then closes the data object and the envelope.
            body_text += R"(],"added":)" + std::to_string(n) + "}}";
            api::Response res{api::http::status::ok, "application/json", std::move(body_text)};
            const std::string text = api::response_text(res, 11, true);
            // Read before the comparison, which is a check and no part of a writer's work.
            t_direct.push_back(us_since(t0));
            if (res.body != from_document) die("the answer written as text differs from the document's");
        }
    }
    std::printf("   steps run apart, %zu peers (5 times), ms: decoding the body %s; check_peer of every peer %s; the "
                "answer (%.2f MB): its document built %s, its text in the envelope and the HTTP text %s, "
                "the document freed %s; written straight as text instead (the same bytes) %s\n",
                n, spread(t_decode, 1000, "%.2f").c_str(), spread(t_check, 1000, "%.2f").c_str(), double(bytes) / 1e6,
                spread(t_build, 1000, "%.2f").c_str(), spread(t_text, 1000, "%.2f").c_str(),
                spread(t_free, 1000, "%.2f").c_str(), spread(t_direct, 1000, "%.2f").c_str());
}

// --- 3: 100 changes among n peers ----------------------------------------------------------

struct ChangeFigures {
    // Medians of the rounds in milliseconds, returned so that main can set two sizes side by side
    // and subtract one sync from another.
    double nochange_ms, sync_ms, singles_ms, sync_apply_ms, nochange_cpu_ms, sync_cpu_ms;
};

// Compares syncs that change 100 peers with 100 single replacements on one interface. `peers`
// mirrors what the server holds: every change is made in it as well as sent, so the next body
// differs only where intended.
ChangeFigures hundred_changes(Api& api, Names& names, std::size_t n, int rounds) {
    auto peers = make_peers(n);
    const std::string name = names();
    api.create(name);
    if (auto s = api.sync(name, sync_body(peers)); s.counts.added != long(n)) die("initial sync");
    // Spreads the changed peers over the list. With n = 1,000 the step is 10: the syncs change
    // peers 0, 10, ... 990 and the singles 1, 11, ... 991. The two sets stay apart only from n =
    // 200 up, where the step is at least 2.
    const std::size_t step = n / 100;
    std::vector<double> t_none, t_sync, t_single, t_apply, ratio, c_none, c_sync, c_single;
    CallCount sync_calls{}, single_calls{};
    Counts last{};
    for (int r = 0; r < rounds; ++r) {
        auto none = [&] {
            const std::string body = sync_body(peers);
            const auto s = api.sync(name, body);
            // Checks the premise as well as the answer: all n peers reported unchanged, and not
            // one batched tunnel call made.
            if (s.counts.unchanged != long(n) || s.tunnel.apply != 0) die("a sync without change changed something");
            t_none.push_back(s.us);
            c_none.push_back(s.cpu_us);
        };
        auto synced = [&] {
            // Toggles, so a peer gains the second address in one round and loses it in the next.
            // Each round thus has exactly 100 real changes.
            for (std::size_t i = 0; i < 100; ++i) peers[i * step].second = !peers[i * step].second;
            const std::string body = sync_body(peers);
            const auto s = api.sync(name, body);
            if (s.counts.changed != 100) die("the change sync changed " + std::to_string(s.counts.changed));
            last = s.counts;
            t_sync.push_back(s.us);
            c_sync.push_back(s.cpu_us);
            t_apply.push_back(s.tunnel.apply_us);
            sync_calls = sync_calls + s.tunnel;
        };
        auto singles = [&] {
            api.fresh();
            const auto before = snapshot();
            const double c0 = cpu_us();
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < 100; ++i) {
                // A reference, so the toggle stays in the list. With a copy, the next sync's body
                // would still hold the old addresses and report 100 changes too many.
                auto& p = peers[i * step + 1];
                p.second = !p.second;
                api.del(name, p);
                api.post(name, p);
            }
            t_single.push_back(us_since(t0));
            c_single.push_back(cpu_us() - c0);
            single_calls = single_calls + (snapshot() - before);
        };
        // Any order works because the list matches the server after each step; reversing it keeps
        // one method from always following the same other.
        if (r % 2 == 0) {
            none();
            synced();
            singles();
        } else {
            singles();
            synced();
            none();
        }
        // Both last elements belong to this round, as each lambda appends exactly one value per
        // call.
        ratio.push_back(t_sync.back() / t_single.back());
    }
    api.remove(name);
    std::printf("3. 100 of %zu peers get a second allowed IP or lose it, %d rounds: median (min-max)\n", n, rounds);
    std::printf("   sync changing 100:                     %s ms  (answer: changed %ld unchanged %ld; the tunnel call "
                "%s ms)\n",
                spread(t_sync, 1000, "%.2f").c_str(), last.changed, last.unchanged,
                spread(t_apply, 1000, "%.2f").c_str());
    std::printf("   sync changing nothing:                 %s ms\n", spread(t_none, 1000, "%.2f").c_str());
    std::printf("   100 x (DELETE + POST):                 %s ms\n", spread(t_single, 1000, "%.2f").c_str());
    std::printf("   CPU ms of this process: sync changing 100 %s, changing nothing %s, singles %s\n",
                spread(c_sync, 1000, "%.2f").c_str(), spread(c_none, 1000, "%.2f").c_str(),
                spread(c_single, 1000, "%.2f").c_str());
    std::printf("   ratio sync / singles (goal <= 2):      %s\n", spread(ratio, 1, "%.3f").c_str());
    std::printf("   tunnel calls: syncs %lu batched + %lu add + %lu remove; singles %lu add + %lu remove\n",
                sync_calls.apply, sync_calls.add, sync_calls.remove, single_calls.add, single_calls.remove);
    std::fflush(stdout);
    // These follow the field order of ChangeFigures; being all doubles, a swapped pair would
    // compile without complaint.
    return {median(t_none) / 1000,  median(t_sync) / 1000,  median(t_single) / 1000,
            median(t_apply) / 1000, median(c_none) / 1000, median(c_sync) / 1000};
}

// Unset or empty gives the fallback. Otherwise only exactly "0" means off, so "false" or "no"
// switch a flag on.
bool flag(const char* name, bool fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::string(v) != "0";
}

}  // namespace

int main() {
    // Has to come before the first random key and the key hashing; a negative result means the
    // library cannot be used.
    if (sodium_init() < 0) return 1;
    bench::program = "peer_sync_bench";
    if (!bench::userspace_or_skip()) return 0;
    const char* rounds_env = std::getenv("HVSYNC_ROUNDS");
    // Text that is not a number, zero or a negative value falls back to 3.
    const int rounds = rounds_env && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 3;
    uptime("before");

    if (flag("HVSYNC_ONLY_STEPS", false)) {  // the steps apart need no namespace
        phases(10'000);
        return 0;
    }
    // Like a machine on a network: the peers' endpoint host gets a bypass route.
    const bench::OwnNetns netns("hvsync", true);
    // The remainder keeps the prefix to 8 characters at most. With "n" and the counter, the names
    // stay within the 15 characters Linux allows for an interface.
    Names names{"hsy" + std::to_string(::getpid() % 100000)};
    const std::string key = "benchmark key, not a secret";
    constexpr std::size_t n = 10'000;
    {
        // Lives only in this block, so this server is stopped before the one with the expensive
        // hash starts.
        Api api(bench::argon2id_hash(key, 1, 8 * 1024), key);
        const char* cheap = "cheapest argon2id libsodium makes (m=8 KiB, t=1), one check per request";
        std::printf("key hash: %s\n", cheap);
        const char* resyncs = std::getenv("HVSYNC_RESYNCS");
        // Without a valid HVSYNC_RESYNCS this is 5 at the default 3 rounds.
        const int resync_count = resyncs && std::atoi(resyncs) > 0 ? std::atoi(resyncs) : rounds + 2;
        first_sync_memory_and_resync(api, names, n, resync_count);
        // Leaving from inside the block still runs the destructors, first the server's and then
        // the namespace's.
        if (flag("HVSYNC_ONLY_RESYNC", false)) return 0;
        std::printf("\n");
        new_peers(api, names, n, rounds, "cheapest key hash", n);
        phases(n);
        std::printf("\n");
        const auto small = hundred_changes(api, names, 1'000, rounds + 2);
        const auto large = hundred_changes(api, names, n, rounds + 2);
        // Subtracting the unchanged sync takes out the work on the whole list, which grows with n,
        // and leaves roughly the price of the 100 changes. With 60 ms and 45 ms that would be 15
        // ms.
        std::printf("3. the same 100 changes at 1,000 / 10,000 peers: sync %.2f / %.2f ms; minus the sync changing "
                    "nothing at that size %.2f / %.2f ms; the tunnel call %.2f / %.2f ms; singles %.2f / %.2f ms\n",
                    small.sync_ms, large.sync_ms, small.sync_ms - small.nochange_ms, large.sync_ms - large.nochange_ms,
                    small.sync_apply_ms, large.sync_apply_ms, small.singles_ms, large.singles_ms);
        std::printf("   CPU of this process: sync %.2f / %.2f ms, minus the sync changing nothing %.2f / %.2f ms\n",
                    small.sync_cpu_ms, large.sync_cpu_ms, small.sync_cpu_ms - small.nochange_cpu_ms,
                    large.sync_cpu_ms - large.nochange_cpu_ms);
        if (api.reconnects()) std::printf("note: the API closed the connection %zu times\n", api.reconnects());
    }
    if (flag("HVSYNC_PRODUCTION", true)) {
        std::printf("\nkey hash: production cost (argon2id m=4096 KiB, t=3, p=1), one check per request\n");
        Api api(bench::argon2id_hash(key, 3, 4096 * 1024), key);
        // At least two rounds, so that both orders of the methods occur. Only 1,000 POSTs are
        // timed, each paying for a full key check, and the result is multiplied by 10.
        new_peers(api, names, n, std::max(2, rounds - 1), "production key hash", 1'000);
    }
    uptime("after");
    return 0;
}
