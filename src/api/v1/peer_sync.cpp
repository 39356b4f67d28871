#include "api/v1/peer_sync.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api/v1/handler_util.hpp"
#include "api/v1/interface.hpp"
#include "api/v1/ip_store.hpp"
#include "api/v1/peer.hpp"
#include "api/v1/stores.hpp"
#include "wgctrl/text.hpp"

namespace api::v1::peer {
namespace {

using namespace types;
namespace wgc = wgctrl::platform_specific::common;
using http::status;
using interface::lock_interface;

enum class Kind : std::uint8_t { Add, Change, Keep };

// One listed peer and what the sync does with it.
struct Planned {
    Kind kind = Kind::Add;
    PeerRecord* record = nullptr;  // the existing peer, unless added
    std::optional<IpLease> lease;  // new automatic addresses
};

Response refuse(status code, std::size_t index, std::string_view message) {
    return error(code, "peers[" + std::to_string(index) + "]: " + std::string(message));
}

bool autoalloc_of(const PeerConfig& p) { return p.autoalloc.value_or(false); }
bool has_numbers(const PeerConfig& p) { return autoalloc_of(p) && p.autoalloc_v4 && p.autoalloc_v6; }

// What a peer change compares: what the tunnel is told.
bool same_settings(const PeerConfig& a, const PeerConfig& b) {
    return a.psk == b.psk && a.endpoint == b.endpoint && a.allowed_ips == b.allowed_ips &&
           a.keepalive == b.keepalive && autoalloc_of(a) == autoalloc_of(b);
}

void release_numbers(IpStore& pool, const PeerConfig& config) {
    if (!autoalloc_of(config)) return;
    if (config.autoalloc_v4) pool.release_v4(*config.autoalloc_v4);
    if (config.autoalloc_v6) pool.release_v6(*config.autoalloc_v6);
}

// The canonical host of an endpoint that check_peer accepted, as the route manager lists it.
std::string bypass_host(const std::string& endpoint) {
    const std::string host(endpoint_host(endpoint));
    auto ip = wgc::parse_ip(host);
    return ip ? ip->to_string() : host;
}

// Bypass routes for the endpoints of added and moved peers; on failure the routes this
// call installed are taken out again, so a refused sync leaves the routing table as it was.
std::optional<Response> bypass_endpoints(RouteManagerStore& routes, const std::vector<PeerConfig>& wanted,
                                         const std::vector<Planned>& plan) {
    std::vector<std::pair<std::string, std::size_t>> hosts;  // host, first index asking
    std::unordered_set<std::string> asked;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& endpoint = wanted[i].endpoint;
        if (!endpoint || plan[i].kind == Kind::Keep) continue;
        if (plan[i].record && plan[i].record->config.endpoint == endpoint) continue;
        auto host = bypass_host(*endpoint);
        if (asked.insert(host).second) hosts.emplace_back(std::move(host), i);
    }
    if (hosts.empty()) return std::nullopt;

    auto rm = routes.lock();
    std::optional<std::unordered_set<std::string>> before;
    if (auto listed = rm->list_bypass()) before.emplace(listed->begin(), listed->end());
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        const auto& [host, index] = hosts[h];
        if (auto r = rm->add_bypass(host); !r) {
            spdlog::warn("Bypass route for {} failed: {}", *wanted[index].endpoint, r.error().display());
            // Without the table as it was, nothing is taken out: a route another peer needs must stay.
            for (std::size_t k = 0; before && k < h; ++k)
                if (!before->contains(hosts[k].first)) (void)rm->remove_bypass(hosts[k].first);
            return refuse(status::internal_server_error, index, "Failed to bypass peer endpt");
        }
    }
    return std::nullopt;
}

}  // namespace

Response sync_peers(Request& req, PeerList& body) {
    auto& routes = state<RouteManagerStore>(req);
    auto& store = state<InterfaceStore>(req);
    auto& pool = state<IpStore>(req);
    auto& prometheus = state<metrics::PrometheusStore>(req);
    const std::string& if_id = req.params[0];
    auto& wanted = body.peers;

    // Everything is checked before anything changes, in the order a peer creation checks.
    for (std::size_t i = 0; i < wanted.size(); ++i)
        for (const auto& entry : wanted[i].allowed_ips)
            if (!looks_like_cidr(entry))
                return refuse(status::unprocessable_entity, i, "allowed_ips contains non-CIDR formatted entry");

    auto iface = lock_interface(store, if_id);
    if (!iface) return not_found();

    std::unordered_map<std::string_view, std::size_t> listed;
    listed.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (auto [it, fresh] = listed.emplace(wanted[i].pubkey, i); !fresh)
            return refuse(status::conflict, i, "Conflict: the same pubkey as peers[" + std::to_string(it->second) + "]");

    std::vector<Planned> plan(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto& want = wanted[i];
        auto& step = plan[i];
        if (auto it = iface->peers.find(want.pubkey); it != iface->peers.end()) {
            step.record = &it->second;
            const auto& had = it->second.config;
            // A peer handed back with its automatic addresses but without the flag (a client that
            // keeps only the key and allowed IPs) still has them: its numbers must not go back to
            // the pool while the tunnel routes them to it.
            if (!want.autoalloc && has_numbers(had) && want.allowed_ips == had.allowed_ips) want.autoalloc = true;
            // A peer that keeps its automatic addresses keeps its numbers.
            if (autoalloc_of(want) && has_numbers(had)) {
                want.allowed_ips = had.allowed_ips;
                want.autoalloc_v4 = had.autoalloc_v4;
                want.autoalloc_v6 = had.autoalloc_v6;
            }
            // A peer a refused sync may have left half-changed is stated again.
            step.kind = same_settings(had, want) && !it->second.in_doubt ? Kind::Keep : Kind::Change;
        }
        if (step.kind == Kind::Keep) continue;
        if (auto r = wgc::check_peer({want.pubkey, want.psk, want.endpoint, want.allowed_ips, want.keepalive}); !r)
            return refuse(status::internal_server_error, i, r.error().display());
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto& want = wanted[i];
        if (plan[i].kind == Kind::Keep || !autoalloc_of(want) ||
            (plan[i].record && has_numbers(plan[i].record->config)))
            continue;
        auto lease = pool.take_pair();  // returned when the sync ends without using it
        if (!lease) return refuse(status::not_acceptable, i, "Resource not available");
        want.allowed_ips = {format_ipv4(lease->v4()), format_ipv6(lease->v6())};
        want.autoalloc_v4 = lease->v4();
        want.autoalloc_v6 = lease->v6();
        plan[i].lease.emplace(std::move(*lease));
    }

    wgc::PeerChanges changes;
    for (const auto& [key, _] : iface->peers)
        if (!listed.contains(key)) changes.remove.push_back(key);
    // Peers an earlier refused sync sent but could not account for may be in the tunnel.
    for (const auto& key : iface->strays)
        if (!listed.contains(key) && !iface->peers.contains(key)) changes.remove.push_back(key);
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (plan[i].kind != Kind::Keep) {
            const auto& w = wanted[i];
            changes.set.push_back({w.pubkey, w.psk, w.endpoint, w.allowed_ips, w.keepalive});
        }

    if (auto refused = bypass_endpoints(routes, wanted, plan)) return std::move(*refused);

    auto sent = changes.empty() ? wgc::WgResult<void>{} : iface->tunnel->apply_peer_changes(changes);
    // After a refusal the tunnel's own account (read back by the backend) decides what took.
    std::unordered_set<std::string> held;
    if (!sent)
        for (auto& peer : iface->tunnel->list_peers()) held.insert(std::move(peer.pubkey));

    std::size_t added = 0, changed = 0, removed = 0, unchanged = 0;
    auto registry = prometheus.lock();
    // After a refusal every peer the call touched is in doubt: one kept is stated again by the
    // next sync, one not kept is taken out of the tunnel by it (the read-back may have failed).
    if (!sent) {
        for (const auto& key : changes.remove) iface->strays.insert(key);
        for (const auto& peer : changes.set) iface->strays.insert(peer.pubkey);
    }
    for (const auto& key : changes.remove) {
        auto it = iface->peers.find(key);
        if (it == iface->peers.end()) continue;  // a stray
        if (!sent && held.contains(key)) {  // refused and still there: it stays
            it->second.in_doubt = true;
            continue;
        }
        metrics::unregister_peer(registry.registry(), it->second.counters);
        release_numbers(pool, it->second.config);
        iface->peers.erase(it);
        ++removed;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto& want = wanted[i];
        auto& step = plan[i];
        if (step.kind == Kind::Keep) {
            ++unchanged;
            continue;
        }
        const bool present = sent || held.contains(want.pubkey);
        if (step.kind == Kind::Add) {
            if (!present) continue;
            auto counters = metrics::PeerCounters::make(if_id, want.pubkey);
            if (auto r = metrics::register_peer(registry.registry(), counters); !r)
                spdlog::error("Metrics of peer {} on {} not registered: {}", want.pubkey, if_id, r.error().display());
            if (step.lease) step.lease->commit();
            std::string key = want.pubkey;
            iface->peers.emplace(std::move(key), PeerRecord{want, std::move(counters), !sent});
            ++added;
            continue;
        }
        auto& record = *step.record;
        if (!present) {  // the tunnel no longer has it at all
            metrics::unregister_peer(registry.registry(), record.counters);
            release_numbers(pool, record.config);
            iface->peers.erase(want.pubkey);
            continue;
        }
        if (step.lease) {
            release_numbers(pool, record.config);
            step.lease->commit();
        } else if (has_numbers(record.config) && !autoalloc_of(want)) {
            release_numbers(pool, record.config);
        }
        record.config = want;
        record.in_doubt = !sent;
        ++changed;
    }

    if (sent) iface->strays.clear();
    std::erase_if(iface->strays, [&](const std::string& key) { return iface->peers.contains(key); });
    if (!sent) {
        spdlog::error("Peers of {} not synced: {}; applied: added {}, changed {}, removed {}", if_id,
                      sent.error().display(), added, changed, removed);
        return error(status::internal_server_error,
                     sent.error().display() + "; applied: added " + std::to_string(added) + ", changed " +
                         std::to_string(changed) + ", removed " + std::to_string(removed));
    }
    spdlog::info("Peers of {} synced: added {}, changed {}, removed {}, unchanged {}", if_id, added, changed,
                 removed, unchanged);

    // 10,000 peers are 2 MB of text: written straight out, not built as a document first.
    std::string text;
    text.reserve(64 + 200 * wanted.size());
    text += R"({"status":"ok","data":{"peers":[)";
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (i) text += ',';
        append_json(text, plan[i].kind == Kind::Keep ? plan[i].record->config : wanted[i]);
    }
    text += R"(],"added":)" + std::to_string(added) + R"(,"changed":)" + std::to_string(changed) +
            R"(,"removed":)" + std::to_string(removed) + R"(,"unchanged":)" + std::to_string(unchanged) + "}}";
    return Response{status::ok, "application/json", std::move(text)};
}

}  // namespace api::v1::peer
