#pragma once
// The daemon's metrics registry behind its one mutex (the metrics lock), and the per-peer
// traffic counters and handshake gauge kept in it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

// A shared handle: copies refer to the same registry and the same lock.
class PrometheusStore {
    struct State {
        std::mutex mutex;
        Registry registry;
    };

public:
    // A fresh, empty registry of its own.
    PrometheusStore();

    // The process-wide registry, built on first use.
    static PrometheusStore global();

    // Holds the metrics lock for as long as it lives; several registrations made through
    // one guard happen as one unit.
    class Guard {
    public:
        Registry& registry() noexcept { return state_->registry; }
        Registry* operator->() noexcept { return &state_->registry; }

    private:
        friend class PrometheusStore;
        explicit Guard(State& s) : state_(&s), lock_(s.mutex) {}
        State* state_;
        std::unique_lock<std::mutex> lock_;
    };
    Guard lock() const { return Guard(*state_); }

    // Collects the families under the metrics lock, then encodes them without it.
    std::string render() const;
    // The families, collected under the metrics lock.
    std::vector<FamilySnapshot> gather() const;

    bool operator==(const PrometheusStore&) const = default;

private:
    std::shared_ptr<State> state_;
};

inline constexpr std::string_view kPeerTxName = "peer_tx";
inline constexpr std::string_view kPeerTxHelp = "Peer TX bytes";
inline constexpr std::string_view kPeerRxName = "peer_rx";
inline constexpr std::string_view kPeerRxHelp = "Peer RX bytes";
inline constexpr std::string_view kPeerHandshakeName = "peer_last_handshake_seconds";
inline constexpr std::string_view kPeerHandshakeHelp = "Peer last handshake time in seconds since the Unix epoch";
inline constexpr std::string_view kInterfaceUpName = "interface_up";
inline constexpr std::string_view kInterfaceUpHelp = "Interface up (running and its tunnel answered)";
inline constexpr std::string_view kInterfaceRestartsName = "interface_restarts_total";
inline constexpr std::string_view kInterfaceRestartsHelp = "Interface tunnel rebuilds";
inline constexpr std::string_view kInterfaceActivePeersName = "interface_active_peers";
inline constexpr std::string_view kInterfaceActivePeersHelp = "Interface peers with a handshake in the last 180 seconds";
inline constexpr std::string_view kInterfaceLabel = "interface";
inline constexpr std::string_view kPubkeyLabel = "pubk";

// One peer's transmit and receive counters and its last-handshake gauge, labelled with its
// interface name and key text. The peer record and the registry share them.
struct PeerCounters {
    std::shared_ptr<Counter> tx;
    std::shared_ptr<Counter> rx;
    std::shared_ptr<Gauge> handshake;  // seconds since the Unix epoch; 0: never

    // Cannot fail: the names are fixed and label values may hold any text.
    static PeerCounters make(std::string_view interface, std::string_view pubkey);

    // Brings both counters to the tunnel's current byte counts, transmit first.
    void refresh(std::uint64_t tx_bytes, std::uint64_t rx_bytes) const noexcept;
    void set_handshake(std::uint64_t seconds) const noexcept;
};

// The interfaces' samples, in a registry of their own beside the peers' one: the page shows
// both. Its lock is taken after the peers' registry lock where both are held.
struct InterfaceMetrics {
    PrometheusStore store;
};

// Both registries' families in one page, families in ascending name order.
std::string render_page(const PrometheusStore& peers, const PrometheusStore& interfaces);

// One interface's samples, labelled with its name: up (1 or 0), tunnel rebuilds, and peers
// that shook hands recently.
struct InterfaceGauges {
    std::shared_ptr<Gauge> up;
    std::shared_ptr<Counter> restarts;
    std::shared_ptr<Gauge> active_peers;

    static InterfaceGauges make(std::string_view interface);
};

// Registers all three; on failure none stays registered.
MetricsResult<void> register_interface(Registry& registry, const InterfaceGauges& gauges);
// Unregisters all three; one that is not registered is skipped.
void unregister_interface(Registry& registry, const InterfaceGauges& gauges);

// WireGuard's reject-after time: a peer whose last handshake is older carries no traffic
// until it shakes hands again.
inline constexpr std::uint64_t kActivePeerWindowSeconds = 180;
// Whether a last-handshake time (seconds since the Unix epoch, 0: never) counts as active at
// `now`. A time ahead of the clock (the clock was set back) counts.
constexpr bool handshake_active(std::uint64_t handshake, std::uint64_t now) noexcept {
    return handshake != 0 && (handshake >= now || now - handshake <= kActivePeerWindowSeconds);
}
// Now, in the handshakes' unit: whole seconds since the Unix epoch (0 for a clock before it).
inline std::uint64_t unix_seconds_now() noexcept {
    const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, since.count()));
}

// Registers transmit, receive, then the handshake gauge; on failure none stays registered.
MetricsResult<void> register_peer(Registry& registry, const PeerCounters& counters);
// Unregisters all three; one that is not registered is skipped.
void unregister_peer(Registry& registry, const PeerCounters& counters);

// Brings one counter to a reported byte count D. The counter ends equal to D: grown by
// the difference when D is larger, otherwise restarted at D (the tunnel's counters began
// again). Done as one atomic store so a concurrent page never shows a passing zero.
void apply_reported(Counter& counter, std::uint64_t reported) noexcept;

// pubkey text -> (tx, rx, handshake) from one interface's statistics; a later record of
// the same key replaces an earlier one. Keys point into the statistics, which must outlive it.
class TrafficTable {
public:
    struct Bytes {
        std::uint64_t tx = 0;
        std::uint64_t rx = 0;
        std::optional<std::uint64_t> handshake;  // only from records that carry last_handshake
    };

    // Any range of records with members pubkey, rx_bytes and tx_bytes, and optionally
    // last_handshake.
    template <class Stats>
    explicit TrafficTable(const Stats& stats) {
        for (const auto& s : stats) {
            Bytes& b = table_[std::string_view(s.pubkey)];
            b = Bytes{s.tx_bytes, s.rx_bytes, std::nullopt};
            if constexpr (requires { s.last_handshake; }) b.handshake = s.last_handshake;
        }
    }

    const Bytes* find(std::string_view pubkey) const {
        auto it = table_.find(pubkey);
        return it == table_.end() ? nullptr : &it->second;
    }
    std::size_t size() const noexcept { return table_.size(); }

private:
    std::unordered_map<std::string_view, Bytes> table_;
};

// Refreshes the counters (and the handshake gauge, where the records carry it) of every
// peer that the statistics report; peers not reported and reported keys without a peer
// are left alone. `peers` is a map from key text to record; `counters_of(record)` gives
// the record's PeerCounters. Returns how many peers were refreshed.
template <class Stats, class PeerMap, class CountersOf>
std::size_t refresh_from_stats(const Stats& stats, const PeerMap& peers, CountersOf counters_of) {
    const TrafficTable table(stats);
    std::size_t n = 0;
    for (const auto& [key, record] : peers) {
        if (const auto* bytes = table.find(std::string_view(key))) {
            const PeerCounters& c = counters_of(record);
            c.refresh(bytes->tx, bytes->rx);
            if (bytes->handshake) c.set_handshake(*bytes->handshake);
            ++n;
        }
    }
    return n;
}

}  // namespace metrics
