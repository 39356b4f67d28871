/*
 * Serves the requests that create, list, switch, configure and delete tunnels, along with their
 * addresses, routes, DNS servers and statistics. Handlers that need a working tunnel go through
 * lock_tunnel, those that need just one record through lock_interface; both return the record with
 * its mutex held, so the lock lasts as long as the result. Settings that a rebuild has to repeat
 * are saved in the record's `kept`. Errors from a tunnel in use are passed to the supervisor by
 * tunnel_failed. Handlers that change routes hold the route manager's lock, and delete_iface shows
 * the order where several locks are needed.
 */
#include "api/v1/interface.hpp"

#include "api/v1/events.hpp"
#include "api/v1/handler_util.hpp"
#include "api/v1/supervisor.hpp"
#include "metrics/prometheus_store.hpp"
#include "wgctrl/text.hpp"

namespace api::v1::interface {
namespace {

using namespace types;
namespace wgc = wgctrl::platform_specific::common;
using http::status;

// What can be refused cheaply is checked first; then the name is claimed, the tunnel made and
// configured, and the record filled before the end of the claim hands it to the store. No step is
// rolled back by hand: an early return leaves `created` null and drops the tunnel.
Response create_iface(Request& req, InterfaceConfig& body) {
    auto& store = state<InterfaceStore>(req);
    auto& routes = state<RouteManagerStore>(req);
    auto& factory = state<InterfaceFactory>(req);

    if (!body.private_key) return error(status::bad_request, "Cannot create interface without its name nor private key");
    // Parsed only to check the key and derive the public one; configure below gets the original
    // text.
    auto key = wgc::parse_key(*body.private_key);
    if (!key)
        return error(status::unprocessable_entity, key.error() == wgc::KeyError::NotBase64
                                                       ? "Bad private key: not in b64 format!"
                                                       : "Bad private key: wrong size");
    const std::string public_key = wgc::encode_key(wgc::public_key_of(*key));

    // The name and port are claimed in the same step as their checks, so of two concurrent
    // creations the later one is refused instead of replacing the first or sharing its port.
    bool was_empty = false;
    switch (store.reserve(body.name, body.listen_port, was_empty)) {
        case InterfaceStore::Claim::NameTaken:
            return error(status::conflict, "Cannot create interface with same name");
        case InterfaceStore::Claim::PortTaken:
            spdlog::warn("Interface {} not created: listen port {} is held by another interface", body.name,
                         *body.listen_port);
            // The answer the tunnel itself gives for a port bound elsewhere.
            return error(status::bad_request, wgc::listen_port_in_use().display());
        case InterfaceStore::Claim::Granted: break;
    }
    InterfaceHandle created;
    struct Claim {
        InterfaceStore& store;
        const std::string& name;
        InterfaceHandle& record;
        // Runs on every return below, errors included, so the store hears the outcome of each
        // granted claim: null after a failure, the finished record on success. `created` is
        // declared before `claim` and so still exists here.
        ~Claim() { store.complete(name, std::move(record)); }
    } claim{store, body.name, created};

    if (was_empty) {
        auto rm = routes.lock();
        if (auto r = rm->on_first_interface(); !r) return error(status::internal_server_error, r.error().display());
    }
    auto tunnel = factory.make(body.name);
    if (!tunnel) return error(status::internal_server_error, tunnel.error().display());
    // The key is copied here, since the record takes the original by move further down.
    if (auto r = (*tunnel)->configure(wgc::WgInterfaceSettings{*body.private_key, body.listen_port}); !r)
        return error(status::bad_request, r.error().display());

    auto record = std::make_shared<InterfaceRecord>();
    record->tunnel = std::move(*tunnel);
    // get_ifaces and get_iface answer with this description, so it carries the public key and
    // leaves the private one out.
    record->description = InterfaceConfig{body.name, std::nullopt, public_key, body.listen_port};
    record->kept.private_key = SecretText(std::move(*body.private_key));
    record->gauges = metrics::InterfaceGauges::make(body.name);
    // The last step that answers with an error, placed before adopt and the event so that neither
    // has to be taken back.
    if (auto r = metrics::register_interface(state<metrics::InterfaceMetrics>(req).store.lock().registry(),
                                             record->gauges);
        !r)
        return error(status::internal_server_error, r.error().display());
    if (auto* supervisor = req.state.get<supervision::Supervisor>()) supervisor->adopt(record);
    // Before the claim ends: no request on it, and so none of its events, can come first.
    events::interface_changed(events::broker_of(req), body.name, "created");
    created = std::move(record);
    spdlog::info("Interface {} created", body.name);
    return ok("ok");
}

// Each record is locked on its own, so the list is no single moment's picture; one deleted while
// this waited for its lock is left out.
Response get_ifaces(Request& req) {
    auto& store = state<InterfaceStore>(req);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& rec : store.records()) {
        std::lock_guard lock(rec->mutex);
        if (!rec->removed) list.push_back(to_json(rec->description));
    }
    return ok(list);
}

// Needs no tunnel, so it can answer for an interface under repair, where lock_tunnel would refuse.
Response get_iface(Request& req) {
    auto iface = lock_interface(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return not_found();
    return ok(to_json(iface->description));
}

Response status_answer(wgc::WgInterface& tunnel) {
    return ok(to_json(InterfaceStatusResp{wgc::state_text(tunnel.is_up())}));
}

Response get_status(Request& req) {
    auto iface = lock_tunnel(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return std::move(iface.error());
    return status_answer(*(*iface)->tunnel);
}

// The body's status is a command, "start" or "stop", while the answer's is the state read back
// afterwards. A command the tunnel already satisfies calls neither up nor down and publishes
// nothing.
Response put_status(Request& req, InterfaceStatusResp& body) {
    const bool start = body.status == "start";
    if (!start && body.status != "stop") return error(status::bad_request, "Bad Request");
    auto iface = lock_tunnel(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return std::move(iface.error());
    auto& tunnel = *(*iface)->tunnel;
    const bool up = tunnel.is_up();
    bool switched = true;
    if (up && !start) switched = tunnel.down();
    if (!up && start) switched = tunnel.up();
    // A refusal goes to the supervisor, yet the request is still answered with the actual state,
    // so the caller has to compare it with what was asked.
    if (!switched) tunnel_failed(req, *iface, start ? "start refused" : "stop refused");
    const bool now_up = tunnel.is_up();
    if (up != now_up) events::interface_changed(events::broker_of(req), req.params[0], now_up ? "running" : "stopped");
    return ok(to_json(InterfaceStatusResp{wgc::state_text(now_up)}));
}

Response delete_iface(Request& req) {
    auto& store = state<InterfaceStore>(req);
    auto& routes = state<RouteManagerStore>(req);
    auto& prometheus = state<metrics::PrometheusStore>(req);
    auto& interface_metrics = state<metrics::InterfaceMetrics>(req);
    const std::string& name = req.params[0];

    // Lock order: interface, route manager, metrics (peers', then interfaces').
    auto iface = lock_interface(store, name);
    // Held until after store.erase, so a post_routes waiting for this lock finds the name gone on
    // its second look.
    auto rm = routes.lock();
    auto registry = prometheus.lock();
    auto interface_registry = interface_metrics.store.lock();

    if (auto r = rm->on_interface_delete(); !r) return error(status::internal_server_error, "Uh-oh. :(");
    routes.drop_routes(name);
    if (!iface) return not_found();

    if (iface->tunnel) iface->tunnel->down();  // none while it is being rebuilt
    for (const auto& [_, peer] : iface->peers) metrics::unregister_peer(registry.registry(), peer.counters);
    metrics::unregister_interface(interface_registry.registry(), iface->gauges);
    // Set while the record's lock is held: a request that found the record earlier and waits for
    // the lock checks this flag next.
    iface->removed = true;
    store.erase(name);
    events::interface_changed(events::broker_of(req), name, "deleted");
    spdlog::info("Interface {} deleted", name);
    return ok("Ok");
}

Response put_ips(Request& req, IpConfigurationMessage& body) {
    auto iface = lock_tunnel(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return std::move(iface.error());
    // Kept as asked, as the tunnel keeps them: a rebuild asks for the same.
    auto& kept = (*iface)->kept.addresses;
    // With A kept, a request for A and B leaves A, B in `kept`, while the tunnel is given the
    // request's list unchanged. The record is updated before the call, so a failed set_addresses
    // still leaves the new entries for a rebuild.
    for (const auto& a : body.ipaddr)
        if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
    if (auto r = (*iface)->tunnel->set_addresses(body.ipaddr); !r) {
        tunnel_failed(req, *iface, r.error().display());
        return error(status::internal_server_error, r.error().display());
    }
    return ok("Ok");
}

Response post_routes(Request& req, RouteConfigurationMessage& body) {
    auto& routes = state<RouteManagerStore>(req);
    const std::string& name = req.params[0];
    auto& store = state<InterfaceStore>(req);
    if (!store.find(name)) return not_found();
    auto rm = routes.lock();
    // Deletion drops the route set under this lock; an interface deleted while we waited for it
    // must not get a set again, or a new interface of that name would inherit the route.
    if (!store.find(name)) return not_found();
    // The set decides duplicates: insert returns false for a CIDR already there, which becomes a
    // conflict before the route manager is called. Only this interface's own set is looked at.
    const bool added = routes.with_routes(name, [&](auto& set) { return set.insert(body.cidr).second; });
    if (!added) return error(status::conflict, "Route conflict. cannot add it");
    // Compared as text, so just this spelling counts; the hook runs before the route itself is
    // added.
    if (body.cidr == "0.0.0.0/0")
        if (auto r = rm->on_default_route(); !r) return error(status::internal_server_error, r.error().display());
    if (auto r = rm->add_route(name, body.cidr); !r) return error(status::internal_server_error, r.error().display());
    return ok("Ok");
}

Response get_routes(Request& req) {
    const std::string& name = req.params[0];
    if (!state<InterfaceStore>(req).find(name)) return not_found();
    auto list = state<RouteManagerStore>(req).with_routes(name, [](const auto& set) {
        return nlohmann::ordered_json(std::vector<std::string>(set.begin(), set.end()));
    });
    return ok(list);
}

Response delete_routes(Request& req) {
    auto& routes = state<RouteManagerStore>(req);
    const std::string& name = req.params[0];
    const std::string& cidr = req.params[1];
    if (!state<InterfaceStore>(req).find(name)) return error(status::not_found, "IFace not found");
    auto rm = routes.lock();
    bool removed = false;
    // `removed` stays false when the set lacks the CIDR or there is no set to pass, so both give
    // the same 404.
    routes.with_existing_routes(name, [&](auto& set) { removed = set.erase(cidr) > 0; });
    if (!removed) return error(status::not_found, "CIDR not found");
    if (auto r = rm->remove_route(name, cidr); !r) return error(status::internal_server_error, r.error().display());
    return ok("Ok");
}

// The tunnel's LUID, after `keep` has seen the record under its lock.
std::expected<std::string, Response> luid_of(Request& req, const std::function<void(InterfaceRecord&)>& keep) {
    // The lock ends with this function, so callers do their DNS work with the returned text
    // without holding up the interface.
    auto iface = lock_tunnel(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return std::unexpected(std::move(iface.error()));
    keep(*iface->record);
    return (*iface)->tunnel->get_luid();
}

std::string with_cause(const wgc::DnsError& e, std::string_view before_cause) {
    return e.cause ? e.display() + std::string(before_cause) + *e.cause : e.display();
}

// The stream hears of every DNS change, and of a failure with its reason.
void tell_dns(events::Broker* broker, const std::string& iface, const wgc::DnsResult<void>& r, std::string_view done) {
    if (r) events::dns_changed(broker, iface, done, std::nullopt);
    else events::dns_changed(broker, iface, "failed", with_cause(r.error(), ": "));
}

Response dns_job_answer(DnsMonStore::JobEnd end) {
    switch (end) {
        // Done means the job ran to its end, not that the DNS call succeeded; a DNS error reaches
        // the log and the event stream, while the request is answered ok.
        case DnsMonStore::JobEnd::Done: return ok("ok");
        case DnsMonStore::JobEnd::Panicked: return error(status::internal_server_error, "panic");
        case DnsMonStore::JobEnd::Cancelled: break;
    }
    return error(status::internal_server_error, "cancelled");
}

Response put_dns(Request& req, DnsConfigureReq& body) {
    std::vector<std::string> servers;
    servers.reserve(body.dns.size());
    // A bad address is remembered, not returned at once, so that an unknown or unavailable
    // interface is reported first. With two good addresses and a bad third, the loop stops there
    // and nothing is kept or set.
    std::optional<Response> invalid;
    for (const auto& text : body.dns) {
        auto ip = wgc::parse_ip(text);
        if (!ip) {
            invalid = error(status::unprocessable_entity, "invalid IP address syntax");
            break;
        }
        servers.push_back(ip->to_string());
    }
    // A rebuilt tunnel gets the same servers.
    auto luid = luid_of(req, [&](InterfaceRecord& rec) {
        if (!invalid) rec.kept.dns = servers;
    });
    if (!luid) return std::move(luid.error());
    if (invalid) return std::move(*invalid);
    const std::string iface = req.params[0];
    auto* broker = events::broker_of(req);
    // The job borrows the LUID, servers and name by reference, so run must not return while the
    // job can still be running.
    return dns_job_answer(state<DnsMonStore>(req).run([&](wgc::DnsMonitor& monitor) {
        auto r = monitor.set_dns(*luid, servers);
        if (!r) spdlog::error("Setting DNS servers of {} failed: {}", iface, with_cause(r.error(), "\nCaused by: "));
        tell_dns(broker, iface, r, "set");
    }));
}

Response delete_dns(Request& req) {
    // The LUID itself is not used: the call serves as the check that the named interface exists
    // and its tunnel is usable, and there is nothing to keep.
    if (auto luid = luid_of(req, [](InterfaceRecord&) {}); !luid) return std::move(luid.error());
    // The reset undoes every interface's DNS settings, and so no rebuild sets them again.
    for (const auto& rec : state<InterfaceStore>(req).records()) {
        // luid_of has released its lock by now, so the requested interface's own record can be
        // locked here too; one record lock at a time is held.
        std::lock_guard lock(rec->mutex);
        rec->kept.dns.reset();
    }
    const std::string iface = req.params[0];
    auto* broker = events::broker_of(req);
    return dns_job_answer(state<DnsMonStore>(req).run([&](wgc::DnsMonitor& monitor) {
        auto r = monitor.reset_dns();
        if (!r) spdlog::error("Resetting DNS servers failed: {}", with_cause(r.error(), "\nCaused by: "));
        tell_dns(broker, iface, r, "reset");
    }));
}

Response get_trafficstat(Request& req) {
    auto iface = lock_tunnel(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return std::move(iface.error());
    auto stats = (*iface)->tunnel->get_traffic_stats();
    if (!stats) {
        tunnel_failed(req, *iface, stats.error().display());
        return error(status::internal_server_error, stats.error().display());
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : *stats) {
        nlohmann::ordered_json item;
        item["pubkey"] = s.pubkey;
        item["rx_bytes"] = s.rx_bytes;
        item["tx_bytes"] = s.tx_bytes;
        list.push_back(std::move(item));
    }
    return ok(list);
}

Response get_peer_status(Request& req) {
    auto iface = lock_tunnel(state<InterfaceStore>(req), req.params[0]);
    if (!iface) return std::move(iface.error());
    auto peers = (*iface)->tunnel->get_peer_status();
    if (!peers) {
        tunnel_failed(req, *iface, peers.error().display());
        return error(status::internal_server_error, peers.error().display());
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // One clock reading for the whole list, so its peers are judged against the same moment.
    const auto now = metrics::unix_seconds_now();
    for (const auto& s : *peers) {
        nlohmann::ordered_json item;
        item["pubkey"] = s.pubkey;
        item["endpoint"] = s.endpoint ? nlohmann::ordered_json(*s.endpoint) : nlohmann::ordered_json(nullptr);
        item["last_handshake"] = s.last_handshake;
        item["rx_bytes"] = s.rx_bytes;
        item["tx_bytes"] = s.tx_bytes;
        // As the protocol sees it: session keys older than its reject-after time carry nothing.
        item["state"] = s.last_handshake == 0                        ? "never"
                        : metrics::handshake_active(s.last_handshake, now) ? "active"
                                                                          : "expired";
        list.push_back(std::move(item));
    }
    return ok(list);
}

}  // namespace

// The `removed` check has to follow the locking: the record may be deleted between find and the
// lock, and the pointer found here would keep the dead record alive. An empty result stands for
// both cases.
LockedInterface lock_interface(const InterfaceStore& store, const std::string& name) {
    auto record = store.find(name);
    if (!record) return {};
    std::unique_lock lock(record->mutex);
    if (record->removed) return {};
    return LockedInterface{std::move(record), std::move(lock)};
}

// On success the tunnel is non-null, which lets callers dereference it unchecked. Health is looked
// at twice: before the lock to answer without waiting, and after it since a rebuild may have
// started during the wait.
std::expected<LockedInterface, Response> lock_tunnel(const InterfaceStore& store, const std::string& name) {
    auto record = store.find(name);
    if (!record) return std::unexpected(not_found());
    // A rebuild under way holds the lock at times; its answer does not wait for it.
    if (auto reason = supervision::unavailable(*record))
        return std::unexpected(error(http::status::internal_server_error, *reason));
    std::unique_lock lock(record->mutex);
    if (record->removed) return std::unexpected(not_found());
    // The health record has its own lock and can change between these calls; if `unavailable` then
    // finds no reason, the fixed text is used.
    if (!record->tunnel || record->health.snapshot().condition != health::Condition::Normal)
        return std::unexpected(error(http::status::internal_server_error,
                                     supervision::unavailable(*record).value_or("Interface " + name +
                                                                                " is being rebuilt after a fault")));
    return LockedInterface{std::move(record), std::move(lock)};
}

// Does nothing when no supervisor is registered. Callers hold the record's lock here, so suspect
// must not try to take it on the same thread.
void tunnel_failed(const Request& req, const LockedInterface& iface, const std::string& what) {
    if (auto* supervisor = req.state.get<supervision::Supervisor>()) supervisor->suspect(iface.record, what);
}

std::vector<Route> interface_routes() {
    using V = http::verb;
    // Placeholders fill req.params from left to right: `<id>` is params[0], and `<cidr>` is
    // params[1] in delete_routes.
    return {
        json_route<InterfaceConfig>(V::post, "/interface", "create_iface", create_iface),
        key_route(V::get, "/interface", "get_ifaces", get_ifaces),
        key_route(V::get, "/interface/<id>", "get_iface", get_iface),
        key_route(V::delete_, "/interface/<id>", "delete_iface", delete_iface),
        key_route(V::get, "/interface/<id>/status", "get_status", get_status),
        json_route<InterfaceStatusResp>(V::put, "/interface/<id>/status", "put_status", put_status),
        json_route<IpConfigurationMessage>(V::put, "/interface/<id>/ips", "put_ips", put_ips),
        json_route<RouteConfigurationMessage>(V::post, "/interface/<id>/routes", "post_routes", post_routes),
        key_route(V::get, "/interface/<id>/routes", "get_routes", get_routes),
        key_route(V::delete_, "/interface/<id>/routes/<cidr>", "delete_routes", delete_routes),
        key_route(V::get, "/interface/<id>/traffic", "get_trafficstat", get_trafficstat),
        key_route(V::get, "/interface/<id>/peer_status", "get_peer_status", get_peer_status),
        json_route<DnsConfigureReq>(V::put, "/interface/<id>/dns", "put_dns", put_dns),
        key_route(V::delete_, "/interface/<id>/dns", "delete_dns", delete_dns),
    };
}

}  // namespace api::v1::interface
