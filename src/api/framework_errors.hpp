#pragma once
// The server's own error bodies, for requests no handler answers.
#include <boost/beast/http/status.hpp>
#include <string>
#include <string_view>

namespace api {

struct ErrorBody {
    std::string content_type;
    std::string body;
};

// JSON when the Accept header's preferred media type has the subtype json, HTML otherwise.
ErrorBody render_framework_error(boost::beast::http::status status, std::string_view accept);

// True when the preferred media type of an Accept value has the subtype "json".
bool prefers_json(std::string_view accept);

// Content-Type is application/json, ignoring case and parameters.
bool is_json_content_type(std::string_view content_type);

}  // namespace api
