#pragma once
#include "api/server.hpp"

namespace api::v1 {

inline constexpr const char* kBasePath = "/api/v1";

// Every route of the API, relative to kBasePath: the table the router is built from.
std::vector<Route> routes();

// Stage "API v1": route manager, routes, stores.
std::expected<void, std::string> stage_api_v1(StageContext& ctx);

}  // namespace api::v1
