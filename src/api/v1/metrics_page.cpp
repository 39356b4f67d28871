#include "api/v1/metrics_page.hpp"

#include <chrono>

#include "api/v1/handler_util.hpp"
#include "api/v1/stores.hpp"
#include "api/v1/supervisor.hpp"

namespace api::v1 {
namespace {

using namespace types;
namespace wg = wgctrl::platform_specific::common;

// From the handshake gauges, so a tunnel that cannot be read shows its peers fading out as
// their last known handshakes age.
std::size_t active_peers(const InterfaceRecord& rec, std::uint64_t now) {
    std::size_t n = 0;
    for (const auto& [_, peer] : rec.peers)
        if (metrics::handshake_active(static_cast<std::uint64_t>(peer.counters.handshake->value()), now)) ++n;
    return n;
}

// Logs one interface's failed read, at most once per period; the line after a recovery says
// how many went unlogged.
void note_read(InterfaceRecord& rec, const wg::WgError* failure) {
    const std::string& name = rec.description.name;
    if (failure) {
        if (auto n = rec.scrape_failures.note(LogThrottle::Clock::now()))
            spdlog::error("Metrics: interface {} cannot be read, its counters keep their last values: {}{}", name,
                          failure->display(),
                          *n > 1 ? fmt::format(" ({} failed reads since the last line)", *n) : std::string());
    } else if (auto n = rec.scrape_failures.drain()) {
        spdlog::warn("Metrics: interface {} can be read again ({} failed reads since the last line)", name, *n);
    }
}

// Brings one interface's samples up to date from its tunnel; under the interface lock. The
// read's failure, for a check of the tunnel.
std::optional<std::string> refresh(InterfaceRecord& rec, std::uint64_t now) {
    if (!rec.tunnel) {  // taken out for a rebuild since the caller looked
        rec.gauges.up->set(0.0);
        return std::nullopt;
    }
    const bool running = rec.tunnel->is_up();
    // One read gives the counters and the handshake time of every peer.
    auto status = rec.tunnel->get_peer_status();
    if (status)
        metrics::refresh_from_stats(*status, rec.peers, [](const PeerRecord& p) -> const metrics::PeerCounters& {
            return p.counters;
        });
    note_read(rec, status ? nullptr : &status.error());
    rec.gauges.up->set(running && status ? 1.0 : 0.0);
    rec.gauges.active_peers->set(static_cast<double>(active_peers(rec, now)));
    if (!status) return status.error().display();
    return std::nullopt;
}

Response prometheus(Request& req) {
    auto& store = state<InterfaceStore>(req);
    auto& registry = state<metrics::PrometheusStore>(req);
    const std::uint64_t now = metrics::unix_seconds_now();
    // One broken tunnel must not hide the others: it is reported down, its counters stay.
    for (const auto& rec : store.records()) {
        const auto health = rec->health.snapshot();
        rec->gauges.restarts->set(static_cast<double>(health.restarts));
        // A tunnel being rebuilt, or given up, is not asked, nor waited for.
        if (health.condition != health::Condition::Normal) {
            rec->gauges.up->set(0.0);
            continue;
        }
        std::lock_guard lock(rec->mutex);
        if (rec->removed) continue;
        if (auto failure = refresh(*rec, now))
            if (auto* supervisor = req.state.get<supervision::Supervisor>()) supervisor->suspect(rec, *failure);
    }
    return Response{http::status::ok, "text/plain; charset=utf-8",
                    metrics::render_page(registry, state<metrics::InterfaceMetrics>(req).store)};
}

}  // namespace

std::vector<Route> metrics_routes() {
    return {key_route(http::verb::get, "/prometheus", "prometheus", prometheus)};
}

}  // namespace api::v1
