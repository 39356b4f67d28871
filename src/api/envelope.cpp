#include "api/envelope.hpp"

namespace api {

namespace {
// Replace rather than throw on bad UTF-8 coming back from a backend.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

Response ok(const nlohmann::ordered_json& data, http::status status) {
    // The envelope's text around the data's, without copying the data into an envelope.
    std::string body = R"({"status":"ok","data":)";
    body += dump(data);
    body += '}';
    return Response{status, "application/json", std::move(body)};
}

Response error(http::status status, std::string_view message) {
    nlohmann::ordered_json env;
    env["status"] = "error";
    env["code"] = -1;
    env["message"] = message;
    return Response{status, "application/json", dump(env)};
}

Response json(const nlohmann::ordered_json& body, http::status status) {
    return Response{status, "application/json", dump(body)};
}

}  // namespace api
