/*
 * Lets clients add, list and remove bypass routes by passing each request straight to the shared
 * route manager. Every handler holds the manager's lock until it returns, so these calls run one
 * at a time, also against peer changes that add bypass routes. A manager error is answered as an
 * internal server error with its text.
 */
#include "api/v1/route.hpp"

#include "api/v1/handler_util.hpp"
#include "api/v1/stores.hpp"

namespace api::v1::route {
namespace {

using namespace types;
using http::status;

Response create_bypass(Request& req, RouteBypass& body) {
    auto rm = state<RouteManagerStore>(req).lock();
    if (auto r = rm->add_bypass(body.addr); !r) return error(status::internal_server_error, r.error().display());
    return ok("ok");
}

Response get_bypass(Request& req) {
    auto rm = state<RouteManagerStore>(req).lock();
    auto list = rm->list_bypass();
    if (!list) return error(status::internal_server_error, list.error().display());
    return ok(nlohmann::ordered_json(*list));
}

Response delete_bypass(Request& req) {
    auto rm = state<RouteManagerStore>(req).lock();
    // The address comes from the path, where creation takes it from the body.
    if (auto r = rm->remove_bypass(req.params[0]); !r) return error(status::internal_server_error, r.error().display());
    return ok("ok");
}

}  // namespace

std::vector<Route> route_routes() {
    using V = http::verb;
    return {
        json_route<RouteBypass>(V::post, "/route/bypass", "create_bypass", create_bypass),
        key_route(V::get, "/route/bypass", "get_bypass", get_bypass),
        key_route(V::delete_, "/route/bypass/<route>", "delete_bypass", delete_bypass),
    };
}

}  // namespace api::v1::route
