// RouteManager for Linux: interface routes and endpoint bypass routes in the
// main routing table, through rtnetlink.
#include <cerrno>
#include <mutex>
#include <unordered_set>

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
    RouteSpec route;
};

class LinuxRouteManager final : public wgc::RouteManager {
public:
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
        if (rc != 0 && rc != EEXIST) return fail(WgError::internal("Failed to add route - " + os_error_text(rc)));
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
        const std::string text = destination_text(*prefix);
        if (bypassed_.contains(text)) return {};
        int err = 0;
        auto def = rtnl_.default_route(prefix->address.v6, &err);
        if (err != 0) return fail(WgError::internal("Failed to read the default route - " + os_error_text(err)));
        // Without a default route nothing can capture the destination that is
        // not already more specific; there is nothing to bypass.
        if (!def) return {};
        RouteSpec wanted{*prefix, def->oif, def->gateway, def->metric};
        const int rc = rtnl_.add_route(wanted);
        // A route that was already there is someone else's (for "0.0.0.0/0" the default
        // route itself): the destination is bypassed, but we must never delete it.
        if (rc == EEXIST) return {};
        if (rc != 0) return fail(WgError::internal("Failed to add bypass route - " + os_error_text(rc)));
        bypasses_.push_back({text, wanted});
        bypassed_.insert(text);
        return {};
    }

    wgc::WgResult<void> remove_bypass(const std::string& dest) override {
        auto prefix = parse_destination(dest);
        if (!prefix) return {};
        const std::string text = destination_text(*prefix);
        for (auto it = bypasses_.begin(); it != bypasses_.end(); ++it) {
            if (it->text != text) continue;
            const int rc = rtnl_.delete_route(it->route);
            if (rc != 0 && rc != ESRCH && rc != ENOENT)
                return fail(WgError::internal("Failed to remove bypass route - " + os_error_text(rc)));
            bypassed_.erase(it->text);
            bypasses_.erase(it);
            return {};
        }
        return {};
    }

    wgc::WgResult<std::vector<std::string>> list_bypass() override {
        std::vector<std::string> out;
        out.reserve(bypasses_.size());
        for (const auto& b : bypasses_) out.push_back(b.text);
        return out;
    }

private:
    wgc::WgResult<RouteSpec> interface_route(const std::string& iface, const std::string& route) {
        auto prefix = wgc::parse_prefix(route);
        if (!prefix) return fail(WgError::bad_parameter("Invalid route"));
        const int index = iface.empty() ? 0 : link_index(iface.c_str());
        if (index == 0) return fail(WgError::internal("No such interface: " + iface));
        return RouteSpec{*prefix, index, std::nullopt, kInterfaceRouteMetric};
    }

    Rtnl rtnl_;
    std::vector<Bypass> bypasses_;          // in the order added, for listing
    std::unordered_set<std::string> bypassed_;  // their texts, so a peer's endpoint check stays O(1)
};

}  // namespace

}  // namespace wgctrl::linux_

namespace wgctrl::platform_specific::common {

WgResult<std::unique_ptr<RouteManager>> create_route_manager() {
    if (linux_::Rtnl probe; probe.open_error() != 0)
        return fail(WgError::internal("Failed to open rtnetlink - " + linux_::os_error_text(probe.open_error())));
    return std::unique_ptr<RouteManager>(std::make_unique<linux_::LinuxRouteManager>());
}

}  // namespace wgctrl::platform_specific::common
