#pragma once
#include <string_view>
#include <vector>

#include "api/http_types.hpp"

namespace api::v1::peer {

// The allowed-IP check of peer creation: somewhere in the text, an address character
// followed by "/" and a digit.
bool looks_like_cidr(std::string_view entry);

// The host part of an endpoint, for the bypass route: "[v6]:port" gives "v6", "v4:port"
// gives "v4", a text without ":" is used whole.
std::string_view endpoint_host(std::string_view endpoint);

std::vector<Route> peer_routes();

}  // namespace api::v1::peer
