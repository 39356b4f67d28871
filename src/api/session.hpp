#pragma once
// A connection's session: reads requests, routes them, has them checked and handled, and writes
// the answers, until the connection closes.
#include <atomic>
#include <functional>
#include <memory>

#include "api/connection.hpp"
#include "api/http_types.hpp"
#include "api/router.hpp"
#include "api/runtime.hpp"
#include "api/server_settings.hpp"
#include "api/state.hpp"

namespace api {

// What sessions need of their server; it outlives every session (its destructor waits for them).
struct SessionContext {
    const ServerSettings& settings;
    const Router& router;
    const StateRegistry& state;
    Runtime& runtime;
    ShutdownTrigger& shutdown;
    const std::atomic<bool>& stopping;  // no more keep-alive, no further requests
};

// Runs the session on the connection's own I/O context; `on_end` runs there once it is over.
void start_session(const SessionContext& ctx, std::shared_ptr<Connection> conn, std::function<void()> on_end);

}  // namespace api
