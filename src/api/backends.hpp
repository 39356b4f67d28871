#pragma once
// The factories behind the API: injected so tests can run the whole API against fakes.
#include <functional>
#include <memory>
#include <string>

#include "wgctrl/dns.hpp"
#include "wgctrl/interface.hpp"
#include "wgctrl/route_manager.hpp"

namespace api {

namespace wg = wgctrl::platform_specific::common;

struct Backends {
    std::function<wg::WgResult<std::unique_ptr<wg::WgInterface>>(const std::string&)> create_interface;
    std::function<wg::WgResult<std::unique_ptr<wg::RouteManager>>()> create_route_manager;
    std::function<wg::WgResult<std::unique_ptr<wg::DnsMonitor>>()> create_dns_monitor;
};

// The platform's own implementations.
Backends platform_backends();

}  // namespace api
