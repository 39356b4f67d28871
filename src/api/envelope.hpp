#pragma once
// The JSON envelope of every endpoint answer: {"status":"ok","data":...} or
// {"status":"error","code":-1,"message":...}.
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/http_types.hpp"

namespace api {

Response ok(const nlohmann::ordered_json& data, http::status status = http::status::ok);
Response error(http::status status, std::string_view message);
// A JSON document written as is (heartbeat, myip).
Response json(const nlohmann::ordered_json& body, http::status status = http::status::ok);

}  // namespace api
