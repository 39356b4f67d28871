#pragma once
#include "api/server.hpp"

namespace api {

// Stage "API" (key provider, metrics store) which adds stage "API v1".
void add_standard_stages(ApiServer& server);

}  // namespace api
