#include "api/v1/peer_sync.hpp"

#include "api/v1/events.hpp"

#include <expected>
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

enum class Kind : std::uint8_t { Add, Change, Keep };

// One listed peer and what the sync does with it.
struct Step {
    Kind kind = Kind::Add;
    PeerRecord* record = nullptr;  // the existing peer, unless added
    std::optional<IpLease> lease;  // new automatic addresses
};

// Everything a sync changes, worked out and checked before anything is touched.
struct Plan {
    std::vector<Step> steps;  // one per listed peer
    wgc::PeerChanges changes;
};

// What the tunnel holds after its one call: everything sent, or, after a refusal, what it
// reports (the backend read it back where it could).
class Outcome {
public:
    explicit Outcome(wgc::WgResult<void> sent) : sent_(std::move(sent)) {}
    void read_back(wgc::WgInterface& tunnel) {
        for (auto& peer : tunnel.list_peers()) held_.insert(std::move(peer.pubkey));
    }
    bool accepted() const { return sent_.has_value(); }
    const wgc::WgError& error() const { return sent_.error(); }
    // A peer the call set is in the tunnel.
    bool took(const std::string& key) const { return accepted() || held_.contains(key); }
    // A peer the call removed is in the tunnel still.
    bool kept(const std::string& key) const { return !accepted() && held_.contains(key); }

private:
    wgc::WgResult<void> sent_;
    std::unordered_set<std::string> held_;
};

struct Counts {
    std::size_t added = 0, changed = 0, removed = 0, unchanged = 0;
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

// Numbers the tunnel may still route stay taken until a sync it takes settles them.
void hold_numbers(TunnelDoubt& doubt, const PeerConfig& config) {
    if (has_numbers(config)) doubt.numbers.emplace_back(*config.autoalloc_v4, *config.autoalloc_v6);
}

// The canonical host of an endpoint that check_peer accepted, as the route manager lists it.
std::string bypass_host(const std::string& endpoint) {
    const std::string host(endpoint_host(endpoint));
    auto ip = wgc::parse_ip(host);
    return ip ? ip->to_string() : host;
}

// ---- plan ----

// Checks that need no interface, in the order a peer creation makes them.
std::optional<Response> check_list(const std::vector<PeerConfig>& wanted) {
    for (std::size_t i = 0; i < wanted.size(); ++i)
        for (const auto& entry : wanted[i].allowed_ips)
            if (!looks_like_cidr(entry))
                return refuse(status::unprocessable_entity, i, "allowed_ips contains non-CIDR formatted entry");
    return std::nullopt;
}

// Fills in what each listed peer keeps from its record, checks every peer that changes and
// takes numbers for new automatic addresses; an error leaves everything as it was.
std::expected<Plan, Response> plan_sync(InterfaceRecord& iface, std::vector<PeerConfig>& wanted, IpStore& pool) {
    std::unordered_map<std::string_view, std::size_t> listed;
    listed.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (auto [it, fresh] = listed.emplace(wanted[i].pubkey, i); !fresh)
            return std::unexpected(
                refuse(status::conflict, i, "Conflict: the same pubkey as peers[" + std::to_string(it->second) + "]"));

    Plan plan;
    plan.steps.resize(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto& want = wanted[i];
        auto& step = plan.steps[i];
        if (auto it = iface.peers.find(want.pubkey); it != iface.peers.end()) {
            step.record = &it->second;
            const auto& had = it->second.config;
            // A peer handed back with its automatic addresses but without the flag (a client that
            // keeps only the key and allowed IPs) still has them.
            if (!want.autoalloc && has_numbers(had) && want.allowed_ips == had.allowed_ips) want.autoalloc = true;
            if (autoalloc_of(want) && has_numbers(had)) {
                want.allowed_ips = had.allowed_ips;
                want.autoalloc_v4 = had.autoalloc_v4;
                want.autoalloc_v6 = had.autoalloc_v6;
            }
            step.kind = same_settings(had, want) && !it->second.in_doubt ? Kind::Keep : Kind::Change;
        }
        if (step.kind == Kind::Keep) continue;
        if (auto r = wgc::check_peer({want.pubkey, want.psk, want.endpoint, want.allowed_ips, want.keepalive}); !r)
            return std::unexpected(refuse(status::internal_server_error, i, r.error().display()));
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto& want = wanted[i];
        auto& step = plan.steps[i];
        if (step.kind == Kind::Keep || !autoalloc_of(want) || (step.record && has_numbers(step.record->config)))
            continue;
        auto lease = pool.take_pair();  // handed back when the step goes unused
        if (!lease) return std::unexpected(refuse(status::not_acceptable, i, "Resource not available"));
        want.allowed_ips = {format_ipv4(lease->v4()), format_ipv6(lease->v6())};
        want.autoalloc_v4 = lease->v4();
        want.autoalloc_v6 = lease->v6();
        step.lease.emplace(std::move(*lease));
    }

    for (const auto& [key, _] : iface.peers)
        if (!listed.contains(key)) plan.changes.remove.push_back(key);
    for (const auto& key : iface.doubt.strays)
        if (!listed.contains(key) && !iface.peers.contains(key)) plan.changes.remove.push_back(key);
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (plan.steps[i].kind != Kind::Keep) {
            const auto& w = wanted[i];
            plan.changes.set.push_back({w.pubkey, w.psk, w.endpoint, w.allowed_ips, w.keepalive});
        }
    return plan;
}

// Bypass routes for the endpoints of added and moved peers. Returns the hosts this call
// installed that were not routed before, so a refused sync can take them out again; on
// failure those are taken out at once. Without the table as it was, nothing is returned:
// a route another peer needs must stay.
std::expected<std::vector<std::string>, Response> bypass_endpoints(RouteManagerStore& routes,
                                                                   const std::vector<PeerConfig>& wanted,
                                                                   const Plan& plan) {
    std::vector<std::pair<std::string, std::size_t>> hosts;  // host, first index asking
    std::unordered_set<std::string> asked;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& endpoint = wanted[i].endpoint;
        const auto& step = plan.steps[i];
        if (!endpoint || step.kind == Kind::Keep) continue;
        if (step.record && step.record->config.endpoint == endpoint) continue;
        auto host = bypass_host(*endpoint);
        if (asked.insert(host).second) hosts.emplace_back(std::move(host), i);
    }
    std::vector<std::string> installed;
    if (hosts.empty()) return installed;

    auto rm = routes.lock();
    std::optional<std::unordered_set<std::string>> before;
    if (auto listed = rm->list_bypass()) before.emplace(listed->begin(), listed->end());
    for (const auto& [host, index] : hosts) {
        if (auto r = rm->add_bypass(host); !r) {
            spdlog::warn("Bypass route for {} failed: {}", *wanted[index].endpoint, r.error().display());
            for (const auto& h : installed) (void)rm->remove_bypass(h);
            return std::unexpected(refuse(status::internal_server_error, index, "Failed to bypass peer endpt"));
        }
        if (before && !before->contains(host)) installed.push_back(host);
    }
    return installed;
}

// ---- settle ----

// Records, numbers and counters follow what the tunnel holds. A refusal leaves in doubt every
// peer the call touched: one still recorded is stated again by the next sync, one not recorded
// is a stray the next sync takes out, and numbers the tunnel may still route stay taken.
Counts settle_records(InterfaceRecord& iface, const std::string& if_id, std::vector<PeerConfig>& wanted, Plan& plan,
                      const Outcome& outcome, IpStore& pool, metrics::PrometheusStore& prometheus,
                      events::Broker* broker) {
    Counts counts;
    auto& doubt = iface.doubt;
    auto registry = prometheus.lock();
    auto drop = [&](std::unordered_map<std::string, PeerRecord>::iterator it) {
        metrics::unregister_peer(registry.registry(), it->second.counters);
        release_numbers(pool, it->second.config);
        iface.peers.erase(it);
    };

    for (const auto& key : plan.changes.remove) {
        auto it = iface.peers.find(key);
        if (it == iface.peers.end()) continue;  // a stray
        if (outcome.kept(key)) {
            it->second.in_doubt = true;
            continue;
        }
        drop(it);
        ++counts.removed;
        events::peer_changed(broker, if_id, key, "removed");
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto& want = wanted[i];
        auto& step = plan.steps[i];
        if (step.kind == Kind::Keep) {
            ++counts.unchanged;
            continue;
        }
        const bool held = outcome.took(want.pubkey);
        if (step.kind == Kind::Add) {
            if (!held) {
                // The tunnel may hold it all the same: its numbers stay with the stray.
                if (step.lease) {
                    step.lease->commit();
                    hold_numbers(doubt, want);
                }
                continue;
            }
            auto counters = metrics::PeerCounters::make(if_id, want.pubkey);
            if (auto r = metrics::register_peer(registry.registry(), counters); !r)
                spdlog::error("Metrics of peer {} on {} not registered: {}", want.pubkey, if_id, r.error().display());
            if (step.lease) step.lease->commit();
            std::string key = want.pubkey;
            iface.peers.emplace(std::move(key), PeerRecord{want, std::move(counters), !outcome.accepted()});
            ++counts.added;
            events::peer_changed(broker, if_id, want.pubkey, "added");
            continue;
        }
        auto& record = *step.record;
        if (!held) {  // read back without it: gone, with whatever it had
            drop(iface.peers.find(want.pubkey));
            events::peer_changed(broker, if_id, want.pubkey, "removed");
            continue;
        }
        const bool keeps_numbers = has_numbers(record.config) && has_numbers(want) &&
                                   record.config.autoalloc_v4 == want.autoalloc_v4 &&
                                   record.config.autoalloc_v6 == want.autoalloc_v6;
        if (!keeps_numbers) {
            if (outcome.accepted())
                release_numbers(pool, record.config);
            else  // the tunnel may not have taken the change
                hold_numbers(doubt, record.config);
        }
        if (step.lease) step.lease->commit();
        record.config = want;
        record.in_doubt = !outcome.accepted();
        ++counts.changed;
        events::peer_changed(broker, if_id, want.pubkey, "changed");
    }

    if (outcome.accepted()) {
        for (const auto& [v4, v6] : doubt.numbers) {
            pool.release_v4(v4);
            pool.release_v6(v6);
        }
        doubt = {};
    } else {
        for (const auto& key : plan.changes.remove) doubt.strays.insert(key);
        for (const auto& peer : plan.changes.set) doubt.strays.insert(peer.pubkey);
        std::erase_if(doubt.strays, [&](const std::string& key) { return iface.peers.contains(key); });
    }
    return counts;
}

// After a refusal, the routes this sync installed go again unless a peer the tunnel holds
// needs them.
void settle_routes(RouteManagerStore& routes, const std::vector<std::string>& installed,
                   const std::vector<PeerConfig>& wanted, const Plan& plan, const Outcome& outcome) {
    if (outcome.accepted() || installed.empty()) return;
    std::unordered_set<std::string> needed;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i].endpoint && (plan.steps[i].kind == Kind::Keep || outcome.took(wanted[i].pubkey)))
            needed.insert(bypass_host(*wanted[i].endpoint));
    auto rm = routes.lock();
    for (const auto& host : installed)
        if (!needed.contains(host))
            if (auto r = rm->remove_bypass(host); !r)
                spdlog::warn("Bypass route for {} not taken out again: {}", host, r.error().display());
}

// 10,000 peers are 2 MB of text: written straight out, not built as a document first. A kept
// peer is answered as recorded.
Response answer(const std::vector<PeerConfig>& wanted, const Plan& plan, const Counts& counts) {
    std::string text;
    text.reserve(64 + 200 * wanted.size());
    text += R"({"status":"ok","data":{"peers":[)";
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (i) text += ',';
        const auto& step = plan.steps[i];
        append_json(text, step.kind == Kind::Keep ? step.record->config : wanted[i]);
    }
    text += R"(],"added":)" + std::to_string(counts.added) + R"(,"changed":)" + std::to_string(counts.changed) +
            R"(,"removed":)" + std::to_string(counts.removed) + R"(,"unchanged":)" + std::to_string(counts.unchanged) +
            "}}";
    return Response{status::ok, "application/json", std::move(text)};
}

}  // namespace

Response sync_peers(Request& req, PeerList& body) {
    auto& routes = state<RouteManagerStore>(req);
    auto& pool = state<IpStore>(req);
    const std::string& if_id = req.params[0];
    auto& wanted = body.peers;

    if (auto refused = check_list(wanted)) return std::move(*refused);
    auto locked = interface::lock_tunnel(state<InterfaceStore>(req), if_id);
    if (!locked) return std::move(locked.error());
    auto& iface = *locked;
    auto plan = plan_sync(*iface.record, wanted, pool);
    if (!plan) return std::move(plan.error());
    auto installed = bypass_endpoints(routes, wanted, *plan);
    if (!installed) return std::move(installed.error());

    Outcome outcome(plan->changes.empty() ? wgc::WgResult<void>{} : iface->tunnel->apply_peer_changes(plan->changes));
    if (!outcome.accepted()) outcome.read_back(*iface->tunnel);

    settle_routes(routes, *installed, wanted, *plan, outcome);
    const Counts counts =
        settle_records(*iface.record, if_id, wanted, *plan, outcome, pool, state<metrics::PrometheusStore>(req),
                       events::broker_of(req));
    if (!outcome.accepted()) {
        interface::tunnel_failed(req, iface, outcome.error().display());
        spdlog::error("Peers of {} not synced: {}; applied: added {}, changed {}, removed {}", if_id,
                      outcome.error().display(), counts.added, counts.changed, counts.removed);
        return error(status::internal_server_error, outcome.error().display() + "; applied: added " +
                                                        std::to_string(counts.added) + ", changed " +
                                                        std::to_string(counts.changed) + ", removed " +
                                                        std::to_string(counts.removed));
    }
    spdlog::info("Peers of {} synced: added {}, changed {}, removed {}, unchanged {}", if_id, counts.added,
                 counts.changed, counts.removed, counts.unchanged);
    return answer(wanted, *plan, counts);
}

}  // namespace api::v1::peer
