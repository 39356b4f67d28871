/*
 * Answers heartbeat and address queries and takes the whole daemon down on request. The two
 * queries touch no store: one returns a prebuilt answer, the other works from the connection's
 * peer address and two request headers. The shutdown handler stops the supervisor first, then
 * empties the interface store one record at a time, marking each under its own lock, and only then
 * triggers the server's shutdown.
 */
#include "api/v1/daemon_control.hpp"

#include <nlohmann/json.hpp>

#include "api/client_address.hpp"
#include "api/envelope.hpp"
#include "api/v1/daemon_constants.hpp"
#include "api/v1/handler_util.hpp"
#include "api/v1/supervisor.hpp"
#include "core/version.hpp"
#include "api/v1/stores.hpp"

namespace api::v1 {
namespace {

std::optional<std::string_view> first_header(const http::request_header<>& h, std::string_view name) {
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// An IPv4 address fills just the first four bytes, so `v6` must be read along with them.
std::optional<IpAddress> to_ip(const boost::asio::ip::address& a) {
    IpAddress out;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
    } else {
        out.v6 = true;
        auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
    }
    return out;
}

// The same answer every time: built once.
Response heartbeat(Request&) {
    static const Response answer = [] {
        nlohmann::ordered_json body;
        body["version"] = core::kVersion;
        body["magic"] = kHeartbeatMagic;
        return json(body);
    }();
    return answer;
}

Response myip(Request& req) {
    std::optional<IpAddress> remote;
    // Without a known peer address `remote` stays empty, and the headers are all client_address
    // has to go on.
    if (req.remote) remote = to_ip(req.remote->address());
    auto addr = client_address(remote, first_header(req.header, "x-forwarded-for"),
                               first_header(req.header, "X-Real-IP"));
    if (!addr) return Response::framework(http::status::not_found);
    auto texts = myip_texts(*addr);
    nlohmann::ordered_json body;
    body["ipv4"] = texts.ipv4 ? nlohmann::ordered_json(*texts.ipv4) : nlohmann::ordered_json(nullptr);
    body["ipv6"] = texts.ipv6;
    return json(body);
}

Response shutdown_daemon(Request& req, types::DaemonControlMessage& body) {
    auto& store = state<types::InterfaceStore>(req);
    if (body.magic != kShutdownCode) return error(http::status::bad_request, "Bad Magic Number");
    // No rebuild may bring back what is taken down here.
    if (auto* supervisor = req.state.get<supervision::Supervisor>()) supervisor->stop();
    // An interface may be deleted between names() and its turn here; a failed find or a set
    // `removed` skips it.
    for (const auto& name : store.names()) {
        if (auto rec = store.find(name)) {
            std::lock_guard lock(rec->mutex);
            if (rec->removed) continue;
            if (rec->tunnel) rec->tunnel->down();  // none while it is being rebuilt
            // A request already waiting for this lock holds its own pointer to the record and
            // learns from this flag that the interface is gone.
            rec->removed = true;
        } else {
            continue;
        }
        store.erase(name);
    }
    req.shutdown.trigger_shutdown();
    return ok("All is well");
}

}  // namespace

std::vector<Route> daemon_control_routes() {
    return {
        Route{http::verb::get, "/heartbeat", "heartbeat", false, false, heartbeat, true},
        Route{http::verb::get, "/myip", "myip", false, false, myip, true},
        json_route<types::DaemonControlMessage>(http::verb::post, "/shutdown", "shutdown_daemon", shutdown_daemon),
    };
}

}  // namespace api::v1
