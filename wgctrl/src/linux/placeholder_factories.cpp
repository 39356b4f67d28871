// Temporary factories so the daemon links while the Linux backend is being written.
#include "wgctrl/dns.hpp"
#include "wgctrl/interface.hpp"
#include "wgctrl/route_manager.hpp"

namespace wgctrl::platform_specific::common {

namespace {
class NoDnsMonitor final : public DnsMonitor {
public:
    // Fails for every input, an empty server list included.
    DnsResult<void> set_dns(const std::string&, const std::vector<std::string>&) override {
        return std::unexpected(DnsError{DnsErrorKind::SetServers, std::nullopt});
    }
    // Succeeds because set_dns never changes anything, so there is nothing to undo.
    DnsResult<void> reset_dns() override { return {}; }
};
}  // namespace

// Fails for every name, so a caller must handle the error before using an interface.
WgResult<std::unique_ptr<WgInterface>> create_interface(const std::string&) {
    return fail(WgError::internal("Not implemented yet"));
}

// Succeeds, unlike create_interface, so callers get an object they can hold.
WgResult<std::unique_ptr<RouteManager>> create_route_manager() {
    return std::unique_ptr<RouteManager>(std::make_unique<NullRouteManager>());
}

WgResult<std::unique_ptr<DnsMonitor>> create_dns_monitor() {
    return std::unique_ptr<DnsMonitor>(std::make_unique<NoDnsMonitor>());
}

}  // namespace wgctrl::platform_specific::common
