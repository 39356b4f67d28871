#pragma once
// Process-wide route facade. Callers hold the route-manager lock around every call.
#include <memory>
#include <string>
#include <vector>

#include "wgctrl/error.hpp"

namespace wgctrl::platform_specific::common {

class RouteManager {
public:
    virtual ~RouteManager() = default;

    virtual WgResult<void> on_first_interface() = 0;
    virtual WgResult<void> on_interface_delete() = 0;
    virtual WgResult<void> on_default_route() = 0;
    virtual WgResult<void> add_route(const std::string& iface, const std::string& route) = 0;
    virtual WgResult<void> remove_route(const std::string& iface, const std::string& route) = 0;
    virtual WgResult<void> add_bypass(const std::string& dest) = 0;
    virtual WgResult<void> remove_bypass(const std::string& dest) = 0;
    virtual WgResult<std::vector<std::string>> list_bypass() = 0;
};

// The portable manager: keeps nothing and touches no routing table. remove_route
// answers Internal "Not implemented yet" and list_bypass an empty list.
class NullRouteManager final : public RouteManager {
public:
    WgResult<void> on_first_interface() override { return {}; }
    WgResult<void> on_interface_delete() override { return {}; }
    WgResult<void> on_default_route() override { return {}; }
    WgResult<void> add_route(const std::string&, const std::string&) override { return {}; }
    WgResult<void> remove_route(const std::string&, const std::string&) override {
        return fail(WgError::internal("Not implemented yet"));
    }
    WgResult<void> add_bypass(const std::string&) override { return {}; }
    WgResult<void> remove_bypass(const std::string&) override { return {}; }
    WgResult<std::vector<std::string>> list_bypass() override { return std::vector<std::string>{}; }
};

WgResult<std::unique_ptr<RouteManager>> create_route_manager();

}  // namespace wgctrl::platform_specific::common
