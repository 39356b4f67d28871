#include "metrics/prometheus_store.hpp"

#include "metrics/text_format.hpp"

namespace metrics {

PrometheusStore::PrometheusStore() : state_(std::make_shared<State>()) {}

PrometheusStore PrometheusStore::global() {
    static const PrometheusStore store;  // initialised once, thread-safe
    return store;
}

std::string PrometheusStore::render() const {
    std::vector<FamilySnapshot> families;
    {
        std::lock_guard lock(state_->mutex);
        families = state_->registry.gather();
    }
    return encode_text(families);
}

namespace {

std::shared_ptr<Counter> make_peer_counter(std::string_view name, std::string_view help,
                                           std::string_view interface, std::string_view pubkey) {
    auto c = Counter::create(std::string(name), std::string(help),
                             {Label{std::string(kInterfaceLabel), std::string(interface)},
                              Label{std::string(kPubkeyLabel), std::string(pubkey)}});
    // Fixed valid names: creation cannot fail.
    return std::move(*c);
}

}  // namespace

PeerCounters PeerCounters::make(std::string_view interface, std::string_view pubkey) {
    return PeerCounters{make_peer_counter(kPeerTxName, kPeerTxHelp, interface, pubkey),
                        make_peer_counter(kPeerRxName, kPeerRxHelp, interface, pubkey)};
}

void apply_reported(Counter& counter, std::uint64_t reported) noexcept {
    counter.set(static_cast<double>(reported));
}

void PeerCounters::refresh(std::uint64_t tx_bytes, std::uint64_t rx_bytes) const noexcept {
    apply_reported(*tx, tx_bytes);
    apply_reported(*rx, rx_bytes);
}

MetricsResult<void> register_peer(Registry& registry, const PeerCounters& counters) {
    if (auto r = registry.register_counter(counters.tx); !r) return r;
    if (auto r = registry.register_counter(counters.rx); !r) {
        (void)registry.unregister_counter(*counters.tx);
        return r;
    }
    return {};
}

void unregister_peer(Registry& registry, const PeerCounters& counters) {
    if (counters.tx) (void)registry.unregister_counter(*counters.tx);
    if (counters.rx) (void)registry.unregister_counter(*counters.rx);
}

}  // namespace metrics
