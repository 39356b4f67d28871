/*
 * Builds the whole answer in one string, picking the headers from the status code, the request's
 * version and whether the connection stays open.
 */
#include "api/response_text.hpp"

#include <boost/beast/http/status.hpp>

namespace api {

std::string response_text(const Response& res, unsigned version, bool keep_alive, bool head) {
    const unsigned code = static_cast<unsigned>(res.status);
    const auto reason = http::obsolete_reason(res.status);
    // 1xx, 204 and 304 answers never carry a body in HTTP, so both Content-Length and res.body are
    // left out for them; 101 / 100 gives 1 by integer division.
    const bool has_body = !(code / 100 == 1 || code == 204 || code == 304);
    std::string out;
    out.reserve(128 + res.content_type.size() + res.body.size());
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(code);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\nServer: halvane-vpnd\r\n";
    if (!res.content_type.empty()) out.append("Content-Type: ").append(res.content_type).append("\r\n");
    if (has_body) out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    if (has_body && !head) out += res.body;
    return out;
}

}  // namespace api
