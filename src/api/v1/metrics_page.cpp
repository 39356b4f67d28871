#include "api/v1/metrics_page.hpp"

#include "api/v1/handler_util.hpp"
#include "api/v1/stores.hpp"

namespace api::v1 {
namespace {

using namespace types;

Response prometheus(Request& req) {
    auto& store = state<InterfaceStore>(req);
    auto& registry = state<metrics::PrometheusStore>(req);
    for (const auto& rec : store.records()) {
        std::lock_guard lock(rec->mutex);
        if (rec->removed) continue;
        // One read gives the counters and the handshake time of every peer.
        auto status = rec->tunnel->get_peer_status();
        if (!status)
            return Response{http::status::internal_server_error, "text/plain; charset=utf-8", status.error().display()};
        metrics::refresh_from_stats(*status, rec->peers, [](const PeerRecord& p) -> const metrics::PeerCounters& {
            return p.counters;
        });
    }
    return Response{http::status::ok, "text/plain; charset=utf-8", registry.render()};
}

}  // namespace

std::vector<Route> metrics_routes() {
    return {key_route(http::verb::get, "/prometheus", "prometheus", prometheus)};
}

}  // namespace api::v1
