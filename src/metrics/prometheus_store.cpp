/*
 * Builds labelled metrics for peers and interfaces, registers them in groups of three and turns
 * whole registries into page text. A gather copies shared pointers to the metrics under the
 * store's mutex; encoding follows once the mutex is free, so a value updated in between shows its
 * newer state. The register and unregister functions take a bare Registry and lock nothing
 * themselves, so the caller must already hold the lock that guards it, normally through
 * PrometheusStore::Guard.
 */
#include "metrics/prometheus_store.hpp"

#include "metrics/text_format.hpp"

#include <algorithm>
#include <iterator>
#include <span>

namespace metrics {

PrometheusStore::PrometheusStore() : state_(std::make_shared<State>()) {}

PrometheusStore PrometheusStore::global() {
    static const PrometheusStore store;  // initialised once, thread-safe
    return store;
}

std::vector<FamilySnapshot> PrometheusStore::gather() const {
    std::lock_guard lock(state_->mutex);
    return state_->registry.gather();
}

std::string PrometheusStore::render() const { return encode_text(gather()); }

std::string render_page(const PrometheusStore& peers, const PrometheusStore& interfaces) {
    // The two gathers lock one after the other, so this function does not hold both mutexes at
    // once, and the page may mix slightly different moments of the two stores.
    auto families = peers.gather();
    auto more = interfaces.gather();
    // No name is in both: the interface families have names of their own.
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    // Appending leaves the peer families first; sorting moves "interface_up" ahead of "peer_tx".
    std::ranges::sort(families, {}, &FamilySnapshot::name);
    return encode_text(families);
}

namespace {

template <class M>
std::shared_ptr<M> make_metric(std::string_view name, std::string_view help, std::vector<Label> labels) {
    // The result is dereferenced unchecked, so any name or label passed in must satisfy
    // Metric::checked_labels.
    auto m = M::create(std::string(name), std::string(help), std::move(labels));
    // Fixed valid names: creation cannot fail.
    return std::move(*m);
}

template <class M>
std::shared_ptr<M> make_peer_metric(std::string_view name, std::string_view help, std::string_view interface,
                                    std::string_view pubkey) {
    return make_metric<M>(name, help,
                          {Label{std::string(kInterfaceLabel), std::string(interface)},
                           Label{std::string(kPubkeyLabel), std::string(pubkey)}});
}

template <class M>
std::shared_ptr<M> make_interface_metric(std::string_view name, std::string_view help, std::string_view interface) {
    return make_metric<M>(name, help, {Label{std::string(kInterfaceLabel), std::string(interface)}});
}

// Registers every metric or, on the first failure, none.
MetricsResult<void> register_all(Registry& registry, std::span<const std::shared_ptr<Metric>> metrics) {
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        // If the third metric fails, i is 2 and the loop removes 1, then 0; the failed one was not
        // added and is left out.
        if (auto r = registry.register_metric(metrics[i]); !r) {
            while (i-- > 0) (void)registry.unregister_metric(*metrics[i]);
            return r;
        }
    }
    return {};
}

// Null entries are skipped and errors dropped, so a partly registered group can be passed.
void unregister_all(Registry& registry, std::span<const std::shared_ptr<Metric>> metrics) {
    for (const auto& m : metrics)
        if (m) (void)registry.unregister_metric(*m);
}

}  // namespace

PeerCounters PeerCounters::make(std::string_view interface, std::string_view pubkey) {
    return PeerCounters{make_peer_metric<Counter>(kPeerTxName, kPeerTxHelp, interface, pubkey),
                        make_peer_metric<Counter>(kPeerRxName, kPeerRxHelp, interface, pubkey),
                        make_peer_metric<Gauge>(kPeerHandshakeName, kPeerHandshakeHelp, interface, pubkey)};
}

// Setting covers both directions: from 500, a report of 700 gives 700 and a report of 20 gives 20.
// Counts above 2^53 may lose their lowest digits as a double.
void apply_reported(Counter& counter, std::uint64_t reported) noexcept {
    counter.set(static_cast<double>(reported));
}

// Two separate stores: a page encoded between them can pair the new transmit count with the old
// receive count.
void PeerCounters::refresh(std::uint64_t tx_bytes, std::uint64_t rx_bytes) const noexcept {
    apply_reported(*tx, tx_bytes);
    apply_reported(*rx, rx_bytes);
}

void PeerCounters::set_handshake(std::uint64_t seconds) const noexcept { handshake->set(static_cast<double>(seconds)); }

// The registry keeps its own references, so dropping the PeerCounters does not remove its samples;
// unregister_peer does.
MetricsResult<void> register_peer(Registry& registry, const PeerCounters& counters) {
    const std::shared_ptr<Metric> metrics[] = {counters.tx, counters.rx, counters.handshake};
    return register_all(registry, metrics);
}

// Needs the same metric objects that were registered: a second make() with equal labels yields
// others, which the registry refuses to remove.
void unregister_peer(Registry& registry, const PeerCounters& counters) {
    const std::shared_ptr<Metric> metrics[] = {counters.tx, counters.rx, counters.handshake};
    unregister_all(registry, metrics);
}

InterfaceGauges InterfaceGauges::make(std::string_view interface) {
    return InterfaceGauges{make_interface_metric<Gauge>(kInterfaceUpName, kInterfaceUpHelp, interface),
                           make_interface_metric<Counter>(kInterfaceRestartsName, kInterfaceRestartsHelp, interface),
                           make_interface_metric<Gauge>(kInterfaceActivePeersName, kInterfaceActivePeersHelp,
                                                        interface)};
}

MetricsResult<void> register_interface(Registry& registry, const InterfaceGauges& gauges) {
    const std::shared_ptr<Metric> metrics[] = {gauges.up, gauges.restarts, gauges.active_peers};
    return register_all(registry, metrics);
}

void unregister_interface(Registry& registry, const InterfaceGauges& gauges) {
    const std::shared_ptr<Metric> metrics[] = {gauges.up, gauges.restarts, gauges.active_peers};
    unregister_all(registry, metrics);
}

}  // namespace metrics
