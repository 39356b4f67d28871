#pragma once
// The control API's HTTP server: start-up stages and shared state. The listener accepts
// (listener.hpp), each connection runs a session (session.hpp) through its phases
// (connection.hpp), and the stop sequence is in shutdown.cpp.
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/backends.hpp"
#include "api/connection_set.hpp"
#include "api/listener.hpp"
#include "api/server_settings.hpp"
#include "api/session.hpp"
#include "api/http_types.hpp"
#include "api/router.hpp"
#include "api/runtime.hpp"
#include "api/state.hpp"
#include "core/config.hpp"
#include "core/shutdown.hpp"

namespace api {

class ApiServer;
class SignalWatch;

// What a start-up stage may do.
struct StageContext {
    ApiServer& server;
    StateRegistry& state;
    Router& router;
    const config::Config& config;
    Backends& backends;
    Runtime& runtime;
    const ServerSettings& settings;
};

using Stage = std::function<std::expected<void, std::string>(StageContext&)>;

class ApiServer final : public ShutdownTrigger {
public:
    static constexpr std::uint16_t kDefaultPort = 29539;
    static constexpr const char* kDefaultAddress = "127.0.0.1";

    ApiServer(Runtime& runtime, config::Config config, ServerSettings settings, Backends backends,
              core::ShutdownReceiver receiver = nullptr);
    ~ApiServer() override;

    // Settings from the configuration; the error is the message for an unusable `listen`.
    static std::expected<ServerSettings, std::string> settings_from(const config::Config& config);

    // Stages run in order when the server starts; a stage may add further stages, which run next.
    void add_stage(std::string name, Stage stage);

    // Runs the stages, binds and starts accepting. The error is the start-up failure message.
    std::expected<void, std::string> start();
    // Blocks until a graceful shutdown has completed; then releases the shared state.
    void wait();

    void trigger_shutdown() override;

    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }
    const StateRegistry& state() const { return state_; }
    const Router& router() const { return router_; }
    bool stopping() const { return connections_->stopping.load(); }

private:
    Runtime& runtime_;
    config::Config config_;
    ServerSettings settings_;
    Backends backends_;
    core::ShutdownReceiver receiver_;

    std::vector<std::pair<std::string, Stage>> stages_;
    StateRegistry state_;
    Router router_;

    std::shared_ptr<ConnectionSet> connections_;
    SessionContext sessions_;
    // The listener, the stop timer and the signal watch live on the first I/O context and are
    // touched on its thread only.
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<IoTimer> stop_timer_;
    std::shared_ptr<SignalWatch> signals_;
    std::future<void> receiver_task_;  // the stage "Shutdown" task; ends once the receiver is closed
};

}  // namespace api
