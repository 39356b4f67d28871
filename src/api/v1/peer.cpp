/*
 * Serves the peers of one interface: create, list, show and delete, plus the route entry for the
 * whole-list sync. Creation runs from checks that touch nothing, through the address lease and
 * bypass route, to the tunnel, and writes the record last, so a recorded peer is one the tunnel
 * accepted. Deletion goes the other way, record first and tunnel second. Changes hold the
 * interface while they take the route or registry lock, the same order as the sync.
 */
#include "api/v1/peer.hpp"

#include "api/v1/events.hpp"
#include "api/v1/handler_util.hpp"
#include "api/v1/interface.hpp"
#include "api/v1/ip_store.hpp"
#include "api/v1/peer_sync.hpp"
#include "api/v1/stores.hpp"

namespace api::v1::peer {
namespace {

using namespace types;
namespace wgc = wgctrl::platform_specific::common;
using http::status;
using interface::lock_interface;

bool is_address_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

Response create_peer(Request& req, PeerConfig& body) {
    auto& routes = state<RouteManagerStore>(req);
    auto& store = state<InterfaceStore>(req);
    auto& pool = state<IpStore>(req);
    auto& prometheus = state<metrics::PrometheusStore>(req);
    const std::string& if_id = req.params[0];

    // Checked before the interface is locked, and also when autoalloc will replace these entries
    // below.
    for (const auto& entry : body.allowed_ips)
        if (!looks_like_cidr(entry))
            return error(status::unprocessable_entity, "allowed_ips contains non-CIDR formatted entry");

    auto locked = interface::lock_tunnel(store, if_id);
    if (!locked) return std::move(locked.error());
    auto& iface = *locked;
    if (iface->peers.contains(body.pubkey)) return error(status::conflict, "Conflict");

    // Numbers go back to the pool unless the peer is stored in the end.
    const bool autoalloc = body.autoalloc.value_or(false);
    std::optional<IpLease> lease = autoalloc ? pool.take_pair() : std::optional<IpLease>{};
    if (autoalloc) {
        if (!lease) return error(status::not_acceptable, "Resource not available");
        // The leased pair replaces whatever the client listed, so the tunnel, the record and the
        // answer all carry the same addresses. The raw numbers are kept too, because deletion
        // hands them back by number.
        body.allowed_ips = {format_ipv4(lease->v4()), format_ipv6(lease->v6())};
        body.autoalloc_v4 = lease->v4();
        body.autoalloc_v6 = lease->v6();
    }

    // The bypass route comes before the peer, so a peer whose endpoint cannot be routed around the
    // tunnel is never added. The block drops the route lock before the tunnel is called.
    if (body.endpoint) {
        auto rm = routes.lock();
        if (auto r = rm->add_bypass(std::string(endpoint_host(*body.endpoint))); !r) {
            spdlog::warn("Bypass route for {} failed: {}", *body.endpoint, r.error().display());
            return error(status::internal_server_error, "Failed to bypass peer endpt");
        }
    }

    auto counters = metrics::PeerCounters::make(if_id, body.pubkey);
    if (auto r = iface->tunnel->add_peer(
            wgc::WgPeerConfig{body.pubkey, body.psk, body.endpoint, body.allowed_ips, body.keepalive});
        !r) {
        // Only an Internal error is reported as a failure of the tunnel itself; other kinds just
        // refuse this peer.
        if (r.error().kind == wgc::WgErrorKind::Internal) interface::tunnel_failed(req, iface, r.error().display());
        return error(status::internal_server_error, r.error().display());
    }

    {
        // A failed registration is only logged: the tunnel already has the peer, so it must still
        // be recorded.
        auto registry = prometheus.lock();
        if (auto r = metrics::register_peer(registry.registry(), counters); !r)
            spdlog::error("Metrics of peer {} on {} not registered: {}", body.pubkey, if_id, r.error().display());
    }
    if (lease) lease->commit();
    auto answer = to_json(body);
    // The answer and the key are copied out first because body is moved into the record.
    const std::string key = body.pubkey;
    iface->peers.emplace(key, PeerRecord{std::move(body), std::move(counters)});
    events::peer_changed(events::broker_of(req), if_id, key, "added");
    return ok(answer);
}

Response get_peers(Request& req) {
    auto iface = lock_interface(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return not_found();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The order is that of the map, not the order of creation.
    for (const auto& [_, peer] : iface->peers) list.push_back(to_json(peer.config));
    return ok(list);
}

Response get_peer(Request& req) {
    auto iface = lock_interface(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return not_found();
    auto it = iface->peers.find(req.params[1]);
    if (it == iface->peers.end()) return not_found();
    return ok(to_json(it->second.config));
}

Response delete_peer(Request& req) {
    auto& store = state<InterfaceStore>(req);
    auto& pool = state<IpStore>(req);
    auto& prometheus = state<metrics::PrometheusStore>(req);
    const std::string& pubk = req.params[1];

    auto locked = interface::lock_tunnel(store, req.params[0]);
    if (!locked) return std::move(locked.error());
    auto& iface = *locked;
    auto it = iface->peers.find(pubk);
    if (it == iface->peers.end()) return not_found();
    // A copy, because the erase below destroys the record while its numbers are still needed.
    const PeerConfig config = it->second.config;
    {
        // Unregistered before the erase, since the counters live in the record.
        auto registry = prometheus.lock();
        metrics::unregister_peer(registry.registry(), it->second.counters);
    }
    iface->peers.erase(it);
    // Its record is gone whatever the tunnel answers.
    events::peer_changed(events::broker_of(req), req.params[0], pubk, "removed");
    if (auto r = iface->tunnel->remove_peer(pubk); !r) {
        interface::tunnel_failed(req, iface, r.error().display());
        return error(status::internal_server_error, r.error().display());
    }
    // Reached only once the tunnel has dropped the peer, so a number it may still route is not
    // leased to another one.
    if (config.autoalloc.value_or(false)) {
        if (config.autoalloc_v4) pool.release_v4(*config.autoalloc_v4);
        if (config.autoalloc_v6) pool.release_v6(*config.autoalloc_v6);
    }
    return ok("Peer removed");
}

}  // namespace

bool looks_like_cidr(std::string_view e) {
    for (std::size_t i = 1; i + 1 < e.size(); ++i)
        if (e[i] == '/' && is_address_char(e[i - 1]) && e[i + 1] >= '0' && e[i + 1] <= '9') return true;
    return false;
}

std::string_view endpoint_host(std::string_view endpoint) {
    if (endpoint.starts_with('[')) {
        // For "[fd00::1]:51820" close is 8, so seven characters from index 1 give "fd00::1". The
        // result is a view into the argument, which must outlive it.
        auto close = endpoint.find(']');
        if (close != std::string_view::npos) return endpoint.substr(1, close - 1);
    }
    return endpoint.substr(0, endpoint.find(':'));
}

std::vector<Route> peer_routes() {
    using V = http::verb;
    return {
        json_route<PeerConfig>(V::post, "/interface/<if_id>/peer", "create_peer", create_peer),
        key_route(V::get, "/interface/<if_id>/peer", "get_peers", get_peers),
        key_route(V::get, "/interface/<if_id>/peer/<pubk>", "get_peer", get_peer),
        key_route(V::delete_, "/interface/<if_id>/peer/<pubk>", "delete_peer", delete_peer),
        [] {
            // The limit is set on the finished route, so only the sync accepts the larger body.
            auto route = json_route<PeerList>(V::put, "/interface/<if_id>/peers", "sync_peers", sync_peers);
            route.body_limit = kSyncBodyLimit;
            return route;
        }(),
    };
}

}  // namespace api::v1::peer
