#pragma once
#include "api/server.hpp"

namespace api::v1 {

inline constexpr const char* kBasePath = "/api/v1";

// Stage "API v1": route manager, routes, stores.
std::expected<void, std::string> stage_api_v1(StageContext& ctx);

}  // namespace api::v1
