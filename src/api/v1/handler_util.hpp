#pragma once
// Small pieces every v1 handler uses: shared-state access, JSON-body routes, common answers.
#include <functional>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>

#include "api/envelope.hpp"
#include "api/http_types.hpp"
#include "api/v1/types.hpp"

namespace api::v1 {

// A missing shared state object is a server fault: the throw becomes a 500 answer.
template <class T>
T& state(const Request& req) {
    if (T* p = req.state.get<T>()) return *p;
    throw std::logic_error(std::string("shared state not registered: ") + typeid(T).name());
}

// A route whose body is decoded into Body after the key check; bodies that do not decode are
// answered by the server (400/422) and logged.
template <class Body>
Route json_route(http::verb method, std::string path, std::string name,
                 std::function<Response(Request&, Body&)> handler) {
    Handler wrapped = [name, handler = std::move(handler)](Request& req) -> Response {
        auto body = types::decode<Body>(req.body);
        if (!body) {
            spdlog::warn("{}: rejected {} body: {}", name, types::type_name<Body>, body.error().detail);
            return Response::framework(static_cast<http::status>(body.error().status));
        }
        return handler(req, *body);
    };
    return Route{method, std::move(path), std::move(name), true, true, std::move(wrapped)};
}

inline Route key_route(http::verb method, std::string path, std::string name, Handler handler) {
    return Route{method, std::move(path), std::move(name), false, true, std::move(handler)};
}

inline Response not_found() { return error(http::status::not_found, "Not found"); }

}  // namespace api::v1
