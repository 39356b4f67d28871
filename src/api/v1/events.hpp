#pragma once
// GET /events, and the events the handlers publish, in the stream's wording.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/events/broker.hpp"
#include "api/http_types.hpp"

namespace api::v1::events {

using api::events::Broker;

// "interface": change "created" | "deleted" | "running" | "stopped".
void interface_changed(Broker* broker, std::string_view iface, std::string_view change);
// "peer": change "added" | "changed" | "removed".
void peer_changed(Broker* broker, std::string_view iface, std::string_view pubkey, std::string_view change);
// "tunnel": change "lost" | "restored" | "failed".
void tunnel_changed(Broker* broker, std::string_view iface, std::string_view change,
                    const std::optional<std::string>& reason, std::uint64_t restarts);
// "dns": change "set" | "reset" | "failed".
void dns_changed(Broker* broker, const std::optional<std::string>& iface, std::string_view change,
                 const std::optional<std::string>& reason);

// The broker of a request's server, or null when none runs (tests of single handlers).
Broker* broker_of(const Request& req);

std::vector<Route> event_routes();

}  // namespace api::v1::events
