// RouteManager for Linux: interface routes and endpoint bypass routes in the
// main routing table, through rtnetlink.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "managed_links.hpp"
#include "os_error.hpp"
#include "rtnetlink.hpp"
#include "wgctrl/route_manager.hpp"

namespace wgctrl::linux_ {

namespace {

namespace wgc = wgctrl::platform_specific::common;
using wgc::WgError;
using wgc::fail;

constexpr std::uint32_t kInterfaceRouteMetric = 5;

// A destination is an address (host route) or a prefix; "[v6]" is taken as v6.
std::optional<wgc::IpPrefix> parse_destination(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto p = wgc::parse_prefix(text)) return p;
    if (auto a = wgc::parse_ip(text)) return wgc::IpPrefix{*a, static_cast<std::uint8_t>(a->v6 ? 128 : 32)};
    return std::nullopt;
}

std::string destination_text(const wgc::IpPrefix& p) {
    const bool host = p.length == (p.address.v6 ? 128 : 32);
    return host ? p.address.to_string() : p.to_string();
}

struct Bypass {
    std::string text;  // canonical form, as listed
    RouteParams route;
};

class LinuxRouteManager final : public wgc::RouteManager {
public:
    explicit LinuxRouteManager(const ManagedLinks& tunnels) : tunnels_(tunnels) {}

    ~LinuxRouteManager() override {
        // Bypass routes outlive interfaces; the daemon takes them with it when it ends.
        for (const auto& b : bypasses_) (void)rtnl_.delete_route(b.route);
    }

    // The hooks have nothing to prepare on Linux: interface routes go with the
    // link, and a default route through a tunnel is an ordinary route.
    wgc::WgResult<void> on_first_interface() override { return {}; }
    wgc::WgResult<void> on_interface_delete() override { return {}; }
    wgc::WgResult<void> on_default_route() override { return {}; }

    wgc::WgResult<void> add_route(const std::string& iface, const std::string& route) override {
        auto wanted = interface_route(iface, route);
        if (!wanted) return fail(wanted.error());
        const int rc = rtnl_.add_route(*wanted);
        if (rc == EEXIST) {
            // Only the very same route is refused; still, success is claimed only
            // for a route that is there, through this link.
            auto present = exists(*wanted);
            if (!present) return fail(present.error());
            if (*present) return {};
        }
        if (rc != 0) return fail(WgError::internal("Failed to add route - " + os_error_text(rc)));
        return {};
    }

    wgc::WgResult<void> remove_route(const std::string& iface, const std::string& route) override {
        auto wanted = interface_route(iface, route);
        if (!wanted) return fail(wanted.error());
        const int rc = rtnl_.delete_route(*wanted);
        if (rc != 0 && rc != ESRCH && rc != ENOENT)
            return fail(WgError::internal("Failed to remove route - " + os_error_text(rc)));
        return {};
    }

    wgc::WgResult<void> add_bypass(const std::string& dest) override {
        auto prefix = parse_destination(dest);
        // Not an address: nothing can be routed around. Accepted without effect, as
        // on Windows, so a peer with a malformed endpoint fails in add_peer with the
        // endpoint's own message rather than as a bypass failure.
        if (!prefix) return {};
        const bool v6 = prefix->address.v6;
        const std::string text = destination_text(*prefix);
        const auto recorded = find(text);
        // The common case, a peer behind an endpoint already bypassed: one lookup.
        if (recorded != bypasses_.end()) {
            if (rtnl_.route_in_use(recorded->route)) return {};
        }
        auto table = read_routes(v6);
        if (!table) return fail(table.error());
        if (recorded != bypasses_.end()) {
            if (route_present(*table, recorded->route)) return {};
            // The kernel dropped it (its link went down or away): installed afresh below,
            // through whatever the physical network's default route is now.
            bypasses_.erase(recorded);
            bypassed_.erase(text);
        }
        // The daemon's own tunnels may carry a default route of lower metric; a
        // bypass through one of them would send the tunnel's packets into itself.
        const auto def = pick_default_route(*table, [this](int oif) { return tunnels_.contains(oif); });
        // Without a default route nothing can capture the destination that is
        // not already more specific; there is nothing to bypass.
        if (!def) return {};
        RouteParams wanted{*prefix, def->oif, def->gateway, def->metric};
        const int rc = rtnl_.add_route(wanted);
        // The very same route was already there and is someone else's (for "0.0.0.0/0"
        // the default route itself): the destination is bypassed, but we must never
        // delete it, so it is not recorded.
        if (rc == EEXIST) return {};
        if (rc != 0) return fail(WgError::internal("Failed to add bypass route - " + os_error_text(rc)));
        bypasses_.push_back({text, wanted});
        bypassed_.insert(text);
        return {};
    }

    wgc::WgResult<void> remove_bypass(const std::string& dest) override {
        auto prefix = parse_destination(dest);
        if (!prefix) return {};
        const auto it = find(destination_text(*prefix));
        if (it == bypasses_.end()) return {};
        const int rc = rtnl_.delete_route(it->route);
        if (rc != 0 && rc != ESRCH && rc != ENOENT)
            return fail(WgError::internal("Failed to remove bypass route - " + os_error_text(rc)));
        bypassed_.erase(it->text);
        bypasses_.erase(it);
        return {};
    }

    // What is in the routing table now; a recorded bypass the kernel dropped is not
    // listed (asking for it again installs it again).
    wgc::WgResult<std::vector<std::string>> list_bypass() override {
        std::vector<std::string> out;
        if (bypasses_.empty()) return out;
        std::optional<std::vector<RouteEntry>> tables[2];
        for (const auto& b : bypasses_) {
            auto& table = tables[b.route.destination.address.v6];
            if (!table) {
                auto read = read_routes(b.route.destination.address.v6);
                if (!read) return fail(read.error());
                table = std::move(*read);
            }
            if (route_present(*table, b.route)) out.push_back(b.text);
        }
        return out;
    }

private:
    wgc::WgResult<RouteParams> interface_route(const std::string& iface, const std::string& route) {
        auto prefix = wgc::parse_prefix(route);
        if (!prefix) return fail(WgError::bad_parameter("Invalid route"));
        const int index = iface.empty() ? 0 : link_index(iface.c_str());
        if (index == 0) return fail(WgError::internal("No such interface: " + iface));
        return RouteParams{*prefix, index, std::nullopt, kInterfaceRouteMetric};
    }

    wgc::WgResult<std::vector<RouteEntry>> read_routes(bool v6) {
        auto table = rtnl_.routes(v6);
        if (!table) return fail(WgError::internal("Failed to read the routing table - " + os_error_text(table.error())));
        return std::move(*table);
    }

    wgc::WgResult<bool> exists(const RouteParams& route) {
        auto table = read_routes(route.destination.address.v6);
        if (!table) return fail(table.error());
        return route_present(*table, route);
    }

    std::vector<Bypass>::iterator find(const std::string& text) {
        if (!bypassed_.contains(text)) return bypasses_.end();
        return std::find_if(bypasses_.begin(), bypasses_.end(), [&](const Bypass& b) { return b.text == text; });
    }

    const ManagedLinks& tunnels_;
    Rtnl rtnl_;
    std::vector<Bypass> bypasses_;          // in the order added, for listing
    std::unordered_set<std::string> bypassed_;  // their texts, so a lookup of an unknown one stays O(1)
};

}  // namespace

}  // namespace wgctrl::linux_

namespace wgctrl::platform_specific::common {

WgResult<std::unique_ptr<RouteManager>> create_route_manager() {
    if (linux_::Rtnl probe; probe.open_error() != 0)
        return fail(WgError::internal("Failed to open rtnetlink - " + linux_::os_error_text(probe.open_error())));
    return std::unique_ptr<RouteManager>(
        std::make_unique<linux_::LinuxRouteManager>(linux_::ManagedLinks::of_process()));
}

}  // namespace wgctrl::platform_specific::common
