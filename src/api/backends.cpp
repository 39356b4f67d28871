/*
 * Wraps the platform library's three creation functions in lambdas, so nothing is created until
 * one is called.
 */
#include "api/backends.hpp"

namespace api {

Backends platform_backends() {
    return Backends{
        [](const std::string& name) { return wg::create_interface(name); },
        [] { return wg::create_route_manager(); },
        [] { return wg::create_dns_monitor(); },
    };
}

}  // namespace api
