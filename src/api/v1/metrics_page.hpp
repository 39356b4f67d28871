#pragma once
#include <vector>

#include "api/http_types.hpp"

namespace api::v1 {

// GET /prometheus: refreshes every peer's counters and handshake gauge from its tunnel, then
// renders the page.
std::vector<Route> metrics_routes();

}  // namespace api::v1
