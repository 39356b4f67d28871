/*
 * Gathers the route groups into one table and, as a startup stage, mounts it and fills the shared
 * state that handlers look up by type. The interface store, broker, DNS store and route store go
 * to the background parts as shared pointers, so those parts and the handlers work on the same
 * objects. A failed route manager or DNS monitor ends the stage with an error text.
 */
#include "api/v1/mod.hpp"

#include "api/v1/daemon_control.hpp"
#include "api/v1/events.hpp"
#include "api/v1/handshakes.hpp"
#include "api/v1/health.hpp"
#include "api/v1/interface.hpp"
#include "api/v1/ip_store.hpp"
#include "api/v1/metrics_page.hpp"
#include "api/v1/peer.hpp"
#include "api/v1/route.hpp"
#include "api/v1/stores.hpp"
#include "api/v1/supervisor.hpp"

namespace api::v1 {

std::vector<Route> routes() {
    std::vector<Route> all = daemon_control_routes();
    // Each group is called through its function pointer; the vector it returns lives until its
    // inner loop ends, so its routes can be moved out.
    for (auto* group : {interface::interface_routes, health::health_routes, peer::peer_routes, route::route_routes,
                        metrics_routes, events::event_routes})
        for (auto& r : group()) all.push_back(std::move(r));
    return all;
}

std::expected<void, std::string> stage_api_v1(StageContext& ctx) {
    // Created before anything is mounted or stored, so a failure here leaves the router and the
    // state untouched.
    auto route_manager = ctx.backends.create_route_manager();
    if (!route_manager) return std::unexpected(std::string("Failed to initialize RouteManager!"));

    ctx.router.mount(kBasePath, routes());

    auto interfaces = std::make_shared<types::InterfaceStore>();
    auto routes_store = std::make_shared<types::RouteManagerStore>(std::move(*route_manager));
    ctx.state.put(interfaces);
    ctx.state.put(routes_store);
    ctx.state.put(std::make_shared<interface::InterfaceFactory>(interface::InterfaceFactory{ctx.backends.create_interface}));

    auto monitor = ctx.backends.create_dns_monitor();
    if (!monitor) return std::unexpected("Failed to initialize DnsMonitor: " + monitor.error().debug());
    auto dns = std::make_shared<types::DnsMonStore>(std::move(*monitor), ctx.runtime.dns());
    ctx.state.put(dns);
    auto broker = api::events::Broker::make();
    ctx.state.put(broker);
    ctx.state.put(std::make_shared<handshakes::HandshakeWatch>(interfaces, broker, ctx.runtime.blocking(),
                                                                ctx.settings.handshake_read_every));
    // The supervisor gets the same create_interface function as the InterfaceFactory above.
    ctx.state.put(std::make_shared<supervision::Supervisor>(
        supervision::Deps{interfaces, routes_store, dns, ctx.backends.create_interface, &ctx.runtime.blocking(), broker},
        ctx.settings.healing));
    ctx.state.put(std::make_shared<types::IpStore>());
    ctx.state.put(std::make_shared<metrics::InterfaceMetrics>());
    return {};
}

}  // namespace api::v1
