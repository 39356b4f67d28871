#pragma once
// PUT /interface/<id>/peers: the interface's whole peer list in one request. Only what
// differs is changed, in one tunnel call; unchanged peers keep their sessions.
#include <cstddef>

#include "api/http_types.hpp"
#include "api/v1/types.hpp"

namespace api::v1::peer {

// 10,000 peers are about 2 MB of JSON; every other route keeps the server's limit.
inline constexpr std::size_t kSyncBodyLimit = 16 * 1024 * 1024;

Response sync_peers(Request& req, types::PeerList& body);

}  // namespace api::v1::peer
