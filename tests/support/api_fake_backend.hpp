#pragma once
// Stand-ins for the tunnel library behind the API: interfaces, the route manager and the DNS
// monitor. Every call lands in one shared, ordered log ("wg0.add_peer(KEY)", "rm.add_bypass(1.2.3.4)",
// "dns.reset_dns()"), so a test can check which calls a request made and in what order. Any
// operation can be told to fail, and a few can be held at a gate so a test can line requests up
// against each other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "api/backends.hpp"
#include "wgctrl/text.hpp"

namespace apitest {

namespace wg = wgctrl::platform_specific::common;

// The items with `sep` between them.
std::string join(const std::vector<std::string>& items, const char* sep = ",");

// What the fake devices, the route manager and the DNS monitor share. All of it is guarded by
// one mutex, so tests may read it from any thread while requests run.
class FakeWorld : public std::enable_shared_from_this<FakeWorld> {
public:
    // --- the call log -------------------------------------------------------------------
    std::vector<std::string> calls() const;
    // Entries that start with `prefix` (e.g. "wg0." or "rm."), in order.
    std::vector<std::string> calls(const std::string& prefix) const;
    void clear_calls();
    // The benchmark makes tens of thousands of calls and looks at none of them.
    void set_logging(bool on);

    // --- failures -------------------------------------------------------------------------
    // `op` is an operation name ("configure", "add_peer", "create_interface", "on_first_interface",
    // "set_dns", ...), optionally scoped to one interface as "wg0.add_peer". Stays until healed.
    void fail(const std::string& op, wg::WgError error);
    void fail_dns(const std::string& op, wg::DnsError error);
    // The operation throws, as a broken native library might.
    void throw_in(const std::string& op);
    void heal();
    // up/down report that the driver refused the change.
    // A failing apply_peer_changes applies its first n changes (removals first) before it
    // fails, as a userspace implementation that stops at the first line it refuses.
    void apply_partly(std::size_t n);
    std::size_t partial() const;
    void refuse_switch(bool refuse);

    // --- listen ports -----------------------------------------------------------------------
    // Like a userspace implementation's socket: configure binds the port, and is refused when
    // another device holds it. A device holds its port while up, and after a bind or a down for
    // a random time up to `max_linger` (an implementation that notices a down link late and then
    // lets the port go); going up, it closes its socket and binds it again after such a time.
    // Off until called.
    void model_ports(std::chrono::microseconds max_linger);
    std::optional<wg::WgError> bind(std::uint64_t id, std::optional<std::uint16_t> port);

    // --- gates ----------------------------------------------------------------------------
    // Calls of `op` (same naming as fail) wait inside the fake until released; once released,
    // later calls pass. The test learns through wait_held() that requests have reached it.
    void hold(const std::string& op);
    // Waits until `count` calls are held at `op`; false after `timeout`.
    bool wait_held(const std::string& op, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   int count = 1);
    void release(const std::string& op);

    // --- device state ---------------------------------------------------------------------
    // What the device reports per peer: set_traffic gives counters only (no endpoint, never a
    // handshake), set_peer_status the whole record. Both lists answer get_traffic_stats and
    // get_peer_status alike.
    void set_traffic(const std::string& iface, const std::vector<wg::PeerTrafficStat>& stats);
    void set_peer_status(const std::string& iface, std::vector<wg::PeerStatus> status);
    void set_bypass_list(std::vector<std::string> list);
    int live_interfaces() const;
    // Peers the newest live device named `iface` holds, by key.
    std::map<std::string, wg::WgPeerConfig> device_peers(const std::string& iface) const;
    bool device_up(const std::string& iface) const;
    // --- faults of a whole tunnel ---------------------------------------------------------
    // The live device named `iface` is broken: its check() fails with `what` until it is gone
    // (a device made later is whole). Not logged, as periodic checks come at any time.
    void break_device(const std::string& iface, const std::string& what);
    std::optional<std::string> broken(std::uint64_t id) const;
    // Breaks the device and tells its watcher, as the system announces a fault.
    void announce(const std::string& iface, const std::string& what);
    void watched(std::uint64_t id, wg::WgInterface::FaultHint hint);
    // Devices made for `iface` from now on were found in the system, not created.
    void found(const std::string& iface);
    bool is_found(const std::string& iface) const;
    // Devices made so far for `iface`, the dead included.
    int made(const std::string& iface) const;

    // Times two threads were inside one device, or inside the DNS monitor, at once: the API
    // promises that never happens.
    int overlapping_uses() const { return overlaps_.load(); }

    api::Backends backends();

    // --- used by the fakes ----------------------------------------------------------------
    struct DeviceState {
        std::string name;
        bool up = false;
        std::map<std::string, wg::WgPeerConfig> peers;
        std::optional<std::uint16_t> port;
        std::chrono::steady_clock::time_point linger_until;  // holds its port until then while down
        std::chrono::steady_clock::time_point rebind_at;     // switched up: its port is free until then
    };
    void switched(DeviceState& d, bool up);

    // Logs the call, waits at its gate if one is set, and returns the injected failure.
    std::optional<wg::WgError> enter(const std::string& subject, const std::string& op, const std::string& args);
    std::optional<wg::DnsError> dns_failure(const std::string& op);
    template <class F>
    decltype(auto) with_device(std::uint64_t id, F&& f) {
        std::lock_guard lock(mutex_);
        return f(devices_.at(id));
    }
    std::vector<wg::PeerStatus> peer_status(const std::string& iface) const;
    std::vector<wg::PeerTrafficStat> traffic(const std::string& iface) const;
    std::vector<std::string> bypass_list() const;
    bool switch_refused() const;
    // A new device; returns its id and its adapter identifier.
    std::pair<std::uint64_t, std::uint64_t> born(const std::string& iface);
    void died(std::uint64_t id);

    std::atomic<int> overlaps_{0};

private:
    struct Gate {
        int waiting = 0;
        bool open = false;
    };
    const DeviceState* newest(const std::string& iface) const;
    void wait_gate(std::unique_lock<std::mutex>& lock, const std::string& key);

    std::chrono::microseconds linger();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::chrono::microseconds> port_linger_;
    std::minstd_rand random_{std::random_device{}()};
    std::vector<std::string> log_;
    bool logging_ = true;
    std::map<std::string, wg::WgError> wg_failures_;
    std::map<std::string, wg::DnsError> dns_failures_;
    std::set<std::string> throwing_;
    std::map<std::string, Gate> gates_;
    std::map<std::string, std::vector<wg::PeerStatus>> status_;
    std::map<std::uint64_t, DeviceState> devices_;
    std::map<std::string, std::uint64_t> newest_;
    std::map<std::uint64_t, std::string> broken_;
    std::map<std::uint64_t, wg::WgInterface::FaultHint> hints_;
    std::set<std::string> found_;
    std::map<std::string, int> made_;
    std::uint64_t serial_ = 0;
    std::vector<std::string> bypass_list_;
    bool refuse_switch_ = false;
    std::size_t partial_ = 0;
};

}  // namespace apitest
