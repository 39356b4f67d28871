// The Windows factories of the tunnel library.
#include <atomic>

#include "glue.hpp"
#include "wgctrl/dns.hpp"
#include "wgctrl/interface.hpp"
#include "wgctrl/route_manager.hpp"
#include "windows/nt_interface.hpp"
#include "windows/winlog.hpp"

namespace wgctrl::platform_specific::common {

namespace nt = wgctrl::windows_;

// The driver reports no reason of its own for a refused configuration.
WgError listen_port_in_use() { return WgError::internal("WireGuardSetConfiguration failed"); }

WgResult<std::unique_ptr<WgInterface>> create_interface(const std::string& name) {
    static std::atomic<bool> logger_registered{false};
    nt::NtEnvironment env;
    env.load_library = nt::glue::load_wireguard;
    env.random_guid = nt::glue::random_bytes;
    env.ip_helper = nt::glue::ip_helper_api();
    env.os_message = nt::glue::os_message;
    env.logger_registered = &logger_registered;
    env.last_error = nt::glue::last_error;
    auto made = nt::WgNtInterface::create(name, env);
    if (!made) return fail(made.error());
    return std::unique_ptr<WgInterface>(std::move(*made));
}

WgResult<std::unique_ptr<DnsMonitor>> create_dns_monitor() {
    nt::set_ansi_converter(nt::glue::ansi_to_utf16);
    nt::WinDnsMonitor::Deps deps;
    deps.windns = nt::glue::windns_api();
    deps.registry = nt::glue::registry_api();
    deps.os_message = nt::glue::os_message;
    deps.policy_enabled = nt::dns_cache_policy_enabled();
    auto made = nt::WinDnsMonitor::create(std::move(deps));
    if (!made) return fail(WgError::internal(made.error().display()));
    return std::unique_ptr<DnsMonitor>(std::move(*made));
}

// Routes are left to the system on Windows.
WgResult<std::unique_ptr<RouteManager>> create_route_manager() { return std::make_unique<NullRouteManager>(); }

}  // namespace wgctrl::platform_specific::common
