#pragma once
// Route table: method, path pattern and, for JSON routes, Content-Type.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.hpp"

namespace api {

// Percent-decodes one path segment. A broken escape stays as it is; bytes that are not UTF-8
// after decoding become U+FFFD.
std::string percent_decode(std::string_view segment);

class Router {
public:
    // Mounts routes under a base path such as "/api/v1".
    void mount(std::string_view base, std::vector<Route> routes);

    struct Match {
        const Route* route = nullptr;
        std::vector<std::string> params;
    };

    // `target` is the request target (query ignored); `content_type` the header value, if any.
    Match match(http::verb method, std::string_view target, std::optional<std::string_view> content_type) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    struct Compiled {
        std::vector<std::string> segments;  // "<x>" marks a parameter
    };
    std::vector<Route> routes_;
    std::vector<Compiled> compiled_;
};

}  // namespace api
