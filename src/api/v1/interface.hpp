#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http_types.hpp"
#include "api/v1/stores.hpp"

namespace api::v1::interface {

// The injected factory of tunnel objects, kept as shared state.
struct InterfaceFactory {
    std::function<types::wg::WgResult<std::unique_ptr<types::wg::WgInterface>>(const std::string&)> make;
};

// A record found in the store and locked; empty when the interface does not exist (or was
// removed while this request waited for its lock).
struct LockedInterface {
    types::InterfaceHandle record;
    std::unique_lock<std::mutex> lock;

    explicit operator bool() const { return record != nullptr; }
    types::InterfaceRecord* operator->() const { return record.get(); }
};
LockedInterface lock_interface(const types::InterfaceStore& store, const std::string& name);
// The same for a request that uses the tunnel: the answer instead when there is none (404) or
// it is being rebuilt or has failed (500 with the reason, told without waiting for the lock).
std::expected<LockedInterface, Response> lock_tunnel(const types::InterfaceStore& store, const std::string& name);
// A call on the tunnel failed: the tunnel is checked soon, apart from this request.
void tunnel_failed(const Request& req, const LockedInterface& iface, const std::string& what);

// Interface, address, route, DNS, traffic and peer status endpoints.
std::vector<Route> interface_routes();

}  // namespace api::v1::interface
