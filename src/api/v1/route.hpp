#pragma once
#include <vector>

#include "api/http_types.hpp"

namespace api::v1::route {

// Bypass routes: create_bypass, get_bypass, delete_bypass.
std::vector<Route> route_routes();

}  // namespace api::v1::route
