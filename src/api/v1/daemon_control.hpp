#pragma once
#include <vector>

#include "api/http_types.hpp"

namespace api::v1 {

// heartbeat, myip and shutdown_daemon.
std::vector<Route> daemon_control_routes();

}  // namespace api::v1
