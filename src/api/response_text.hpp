#pragma once
// The bytes of one HTTP/1.x response: status line, headers and body in one buffer, written in
// one go.
#include <string>

#include "api/http_types.hpp"

namespace api {

// `version` is the request's (10 or 11). Keep-alive follows HTTP/1.x: a 1.1 answer says
// "Connection: close" when the connection ends, a 1.0 answer "Connection: keep-alive" when it stays.
// An answer to HEAD (`head`) has the headers of the full answer, Content-Length included, and no body.
std::string response_text(const Response& res, unsigned version, bool keep_alive, bool head = false);

}  // namespace api
