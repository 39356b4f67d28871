#pragma once
// What a handler sees of a request and what it gives back.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/state.hpp"

namespace api::events {
class Stream;
}

namespace api {

namespace http = boost::beast::http;

// Lets a handler start the server's graceful shutdown.
class ShutdownTrigger {
public:
    virtual ~ShutdownTrigger() = default;
    virtual void trigger_shutdown() = 0;
};

struct Request {
    const http::request_header<>& header;
    std::vector<std::string> params;  // path parameters, percent-decoded, in pattern order
    std::optional<boost::asio::ip::tcp::endpoint> remote;
    const StateRegistry& state;
    ShutdownTrigger& shutdown;
    std::string body;  // JSON routes only
};

struct Response {
    http::status status = http::status::ok;
    std::string content_type;
    std::string body;
    // Set when the server's own error body (JSON or HTML by Accept) is to be sent instead.
    bool framework_error = false;
    // An event stream: the answer stays open and carries its events until one side ends it.
    std::shared_ptr<events::Stream> events;

    static Response framework(http::status s) { return Response{s, {}, {}, true}; }
};

using Handler = std::function<Response(Request&)>;

struct Route {
    http::verb method;
    std::string path;       // relative to the mount point, e.g. "/interface/<id>/status"
    std::string name;
    bool json_body = false; // matched only with Content-Type application/json; body read after the key check
    bool needs_key = false;
    Handler handler;
    // Answers from memory without waiting for anything: runs on the I/O thread. Every other
    // handler runs on the blocking pool while its connection's I/O thread serves others.
    bool quick = false;
    // Largest body this route takes; 0: the server's limit for JSON bodies.
    std::size_t body_limit = 0;
};

}  // namespace api
