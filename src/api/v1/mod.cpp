#include "api/v1/mod.hpp"

#include "api/v1/daemon_control.hpp"

namespace api::v1 {

std::expected<void, std::string> stage_api_v1(StageContext& ctx) {
    std::vector<Route> routes = daemon_control_routes();
    ctx.router.mount(kBasePath, std::move(routes));
    return {};
}

}  // namespace api::v1
