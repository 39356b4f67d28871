#pragma once
// Shared state behind the v1 endpoints: interfaces, route manager and route sets, DNS monitor.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/log_throttle.hpp"
#include "api/runtime.hpp"
#include "api/v1/health.hpp"
#include "api/v1/types.hpp"
#include "metrics/prometheus_store.hpp"
#include "wgctrl/dns.hpp"
#include "wgctrl/interface.hpp"
#include "wgctrl/route_manager.hpp"

namespace api::v1::types {

namespace wg = wgctrl::platform_specific::common;

struct PeerRecord {
    PeerConfig config;  // as answered to the creating client
    metrics::PeerCounters counters;
    // A refused sync may have left the tunnel with other settings than these: the next
    // sync states them again even when they are listed unchanged.
    bool in_doubt = false;
};

// After a refused peer sync the tunnel may hold more than the records say: peers the call sent
// that no record holds, and automatic numbers a peer in doubt may still be routed. The next sync
// the tunnel takes settles both (the backends send a removal even for a key they do not know).
struct TunnelDoubt {
    std::unordered_set<std::string> strays;  // public keys
    std::vector<std::pair<std::uint32_t, std::uint64_t>> numbers;  // IPv4, IPv6 numbers kept taken

    bool empty() const { return strays.empty() && numbers.empty(); }
};

// Text that must not outlive its use in memory: wiped when it goes.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// What the client gave an interface beyond its peers and routes, so that a broken tunnel can be
// built again as the client left it.
struct KeptSettings {
    SecretText private_key;
    std::vector<std::string> addresses;              // every address asked for, once each, in order
    std::optional<std::vector<std::string>> dns;     // the DNS servers set on it, until reset
    bool up = false;                                 // running or stopped, as last asked
};

// Tunnel healing's own bookkeeping; under the record's mutex.
struct Supervision {
    bool rebuild_due = false;    // a rebuild is under way or waits for its pause
    unsigned streak = 0;         // rebuilds since the tunnel last stayed whole for a while
    unsigned failed_in_row = 0;
    std::chrono::steady_clock::time_point rebuilt_at{};
    std::string cause;           // the fault being healed
};

// One managed interface. Every field is read and written only under `mutex`, except `gauges`
// (set before the record is published, its samples atomic) and `health` (its own lock).
struct InterfaceRecord {
    std::mutex mutex;
    // Null while the tunnel is being rebuilt or its rebuilds have given up (see `health`).
    std::unique_ptr<wg::WgInterface> tunnel;
    InterfaceConfig description;
    KeptSettings kept;
    Supervision supervision;
    std::unordered_map<std::string, PeerRecord> peers;
    // What refused peer syncs may have left in the tunnel beyond `peers`.
    TunnelDoubt doubt;
    // Set when the record leaves the store; a handler that waited for the lock must not
    // keep working on an interface that no longer exists.
    bool removed = false;
    // Its up, restart and active-peer samples on the metrics page, registered while it exists.
    metrics::InterfaceGauges gauges;
    // Failed reads of the metrics page, so a broken tunnel does not flood the log.
    api::LogThrottle scrape_failures{std::chrono::seconds(10)};
    // Needs no `mutex`, so a caller never waits behind a long tunnel call to learn how the
    // tunnel is.
    health::InterfaceHealth health;
};

using InterfaceHandle = std::shared_ptr<InterfaceRecord>;

// Name -> record. The map is sharded; a shard is locked only for one lookup, insertion,
// removal or listing step, never while a handler waits for a record lock.
class InterfaceStore {
public:
    InterfaceHandle find(const std::string& name) const;

    enum class Claim { Granted, NameTaken, PortTaken };
    // Claims a name, and its listen port when one is given, for a creation in progress, in
    // the same step as the checks: the name must be neither in use nor claimed, the port held
    // by no other interface of the store (port 0 lets the tunnel pick one and is never held).
    // Whether a tunnel has its port bound at a given moment depends on its link state and on
    // when it last rebound, so the tunnel cannot be asked. `was_empty` tells whether the store
    // held no interface and no other claim at that moment.
    Claim reserve(const std::string& name, std::optional<std::uint16_t> port, bool& was_empty);
    // Ends a claim: with a record the interface becomes visible; without, the name and its
    // port are freed.
    void complete(const std::string& name, InterfaceHandle record);

    // Removes the record and frees its listen port.
    InterfaceHandle erase(const std::string& name);
    std::vector<std::string> names() const;
    std::vector<InterfaceHandle> records() const;
    bool empty() const;

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, InterfaceHandle> map;
        std::unordered_set<std::string> pending;
    };
    Shard& shard(const std::string& name) const;
    void release_port(const std::string& name);

    mutable std::array<Shard, kShards> shards_;
    // Taken before a shard's lock wherever both are held.
    std::mutex ports_mutex_;
    std::unordered_map<std::uint16_t, std::string> ports_;  // port -> name holding it
};

class RouteManagerStore {
public:
    explicit RouteManagerStore(std::unique_ptr<wg::RouteManager> manager) : manager_(std::move(manager)) {}

    // Holds the route-manager lock while alive.
    class Locked {
    public:
        wg::RouteManager* operator->() { return manager_; }
        wg::RouteManager& operator*() { return *manager_; }

    private:
        friend class RouteManagerStore;
        Locked(std::mutex& m, wg::RouteManager* rm) : lock_(m), manager_(rm) {}
        std::unique_lock<std::mutex> lock_;
        wg::RouteManager* manager_;
    };
    Locked lock() { return Locked(mutex_, manager_.get()); }

    // Route sets, with their own lock. `with_routes` creates the set when missing.
    template <class F>
    decltype(auto) with_routes(const std::string& iface, F&& f) {
        std::lock_guard lock(routes_mutex_);
        return f(routes_[iface]);
    }
    // Runs f on the set if there is one; false when there is none.
    template <class F>
    bool with_existing_routes(const std::string& iface, F&& f) {
        std::lock_guard lock(routes_mutex_);
        auto it = routes_.find(iface);
        if (it == routes_.end()) return false;
        f(it->second);
        return true;
    }
    void drop_routes(const std::string& iface) {
        std::lock_guard lock(routes_mutex_);
        routes_.erase(iface);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<wg::RouteManager> manager_;
    std::mutex routes_mutex_;
    std::unordered_map<std::string, std::set<std::string>> routes_;
};

class DnsMonStore {
public:
    DnsMonStore(std::unique_ptr<wg::DnsMonitor> monitor, BlockingPool& pool)
        : monitor_(std::move(monitor)), pool_(pool) {}

    enum class JobEnd { Done, Panicked, Cancelled };

    // Runs f(monitor) on the blocking pool under the DNS lock and waits for it.
    JobEnd run(std::function<void(wg::DnsMonitor&)> f);

private:
    std::mutex mutex_;
    std::unique_ptr<wg::DnsMonitor> monitor_;
    BlockingPool& pool_;
};

}  // namespace api::v1::types
