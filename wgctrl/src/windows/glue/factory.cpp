// The Windows factories of the tunnel library.
#include <atomic>
#include <memory>
#include <mutex>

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

namespace {

std::atomic<bool> logger_registered{false};

// The logger is registered with the loaded copy of wireguard.dll. Once every interface has
// released it the module is unloaded, and a copy loaded later (a tunnel rebuilt after its
// adapter vanished, say) must be told of the logger again.
std::unique_ptr<nt::WgNtLibrary> load_wireguard_counted() {
    static std::mutex mutex;
    static int loaded = 0;
    std::lock_guard lock(mutex);
    std::shared_ptr<nt::WgNtLibrary> copy = nt::glue::load_wireguard();
    if (!copy) return nullptr;
    ++loaded;
    return std::make_unique<nt::WgNtLibrary>(copy->api(), [copy]() mutable {
        std::lock_guard lock(mutex);
        copy.reset();
        if (--loaded == 0) logger_registered = false;
    });
}

}  // namespace

WgResult<std::unique_ptr<WgInterface>> create_interface(const std::string& name) {
    nt::NtEnvironment env;
    env.load_library = load_wireguard_counted;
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
