#pragma once
#include <vector>

#include "api/http_types.hpp"

namespace api::v1 {

// GET /prometheus: refreshes every interface's samples and every peer's counters and handshake
// gauge from its tunnel, then renders the page. An interface whose tunnel cannot be read is
// shown down with its last values; the page still answers.
std::vector<Route> metrics_routes();

}  // namespace api::v1
