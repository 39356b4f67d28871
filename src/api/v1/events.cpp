/*
 * Opens the event stream for a client and turns interface, peer, tunnel and DNS changes into JSON
 * texts for the broker. Handlers fetch the broker with broker_of and pass it to the publishing
 * functions, which hand it an event name and one serialized object. A null broker makes each of
 * those a no-op, so callers need no check of their own.
 */
#include "api/v1/events.hpp"

#include <nlohmann/json.hpp>

#include "api/v1/handler_util.hpp"

namespace api::v1::events {

namespace {

using nlohmann::ordered_json;

// Keeps the key in the object with an explicit null, so clients see the same fields whether or not
// a value exists.
ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

Response get_events(Request& req) {
    auto* broker = broker_of(req);
    if (!broker) return error(http::status::service_unavailable, "Event stream is not available");
    // Without the header this stays nullopt, which open can tell apart from an empty value.
    std::optional<std::string_view> last;
    if (auto it = req.header.find("Last-Event-ID"); it != req.header.end())
        last = std::string_view(it->value().data(), it->value().size());
    auto opened = broker->open(last);
    if (auto* refusal = std::get_if<Broker::Refusal>(&opened))
        return error(http::status::service_unavailable, *refusal == Broker::Refusal::TooMany
                                                            ? "Too many event streams open"
                                                            : "The daemon is stopping");
    Response res;
    res.content_type = "text/event-stream";
    // The refusal case has returned above, so the variant holds a stream here; std::get would
    // throw otherwise.
    res.events = std::move(std::get<std::shared_ptr<api::events::Stream>>(opened));
    return res;
}

}  // namespace

Broker* broker_of(const Request& req) { return req.state.get<Broker>(); }

void interface_changed(Broker* broker, std::string_view iface, std::string_view change) {
    if (!broker) return;
    // Each inner pair starts with a string, so the nested braces become an object in the order
    // written, such as {"interface":"wg0","change":"created"}.
    broker->publish("interface", ordered_json{{"interface", iface}, {"change", change}}.dump());
}

void peer_changed(Broker* broker, std::string_view iface, std::string_view pubkey, std::string_view change) {
    if (!broker) return;
    broker->publish("peer", ordered_json{{"interface", iface}, {"pubkey", pubkey}, {"change", change}}.dump());
}

void tunnel_changed(Broker* broker, std::string_view iface, std::string_view change,
                    const std::optional<std::string>& reason, std::uint64_t restarts) {
    if (!broker) return;
    broker->publish("tunnel", ordered_json{{"interface", iface},
                                           {"change", change},
                                           {"reason", text_or_null(reason)},
                                           {"restarts", restarts}}
                                  .dump());
}

void dns_changed(Broker* broker, const std::optional<std::string>& iface, std::string_view change,
                 const std::optional<std::string>& reason) {
    if (!broker) return;
    broker->publish("dns", ordered_json{{"interface", text_or_null(iface)}, {"change", change}, {"reason", text_or_null(reason)}}
                               .dump());
}

std::vector<Route> event_routes() {
    return {key_route(http::verb::get, "/events", "get_events", get_events)};
}

}  // namespace api::v1::events
