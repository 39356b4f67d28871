#pragma once
// The control API's HTTP server: start-up stages, shared state, routing, sessions, shutdown.
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/backends.hpp"
#include "api/http_types.hpp"
#include "api/router.hpp"
#include "api/runtime.hpp"
#include "api/state.hpp"
#include "core/config.hpp"
#include "core/shutdown.hpp"

namespace api {

struct ServerSettings {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    std::size_t json_limit = 1024 * 1024;
    std::size_t header_limit = 16 * 1024;
    std::chrono::milliseconds keep_alive{5000};     // idle time allowed between requests
    std::chrono::milliseconds header_timeout{5000}; // to receive a whole request header
    std::chrono::milliseconds body_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    std::chrono::milliseconds grace{2000};
    std::chrono::milliseconds mercy{3000};
    std::size_t max_connections = 1000;
    bool handle_signals = true;                     // Ctrl-C / SIGTERM start a graceful shutdown
    // Called on the pool thread as each API-key verification starts (for tests that count them).
    std::function<void()> on_key_check;
};

class ApiServer;

// What a start-up stage may do.
struct StageContext {
    ApiServer& server;
    StateRegistry& state;
    Router& router;
    const config::Config& config;
    Backends& backends;
    Runtime& runtime;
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

    std::uint16_t port() const { return bound_port_; }
    const StateRegistry& state() const { return state_; }
    const Router& router() const { return router_; }
    bool stopping() const { return stopping_.load(); }

private:
    struct Connection;
    struct RefusalLog;
    using IoExecutor = boost::asio::io_context::executor_type;
    using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, IoExecutor>;
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;

    void accept_loop();
    void run_session(std::shared_ptr<Connection> conn);
    static std::size_t send_now(Connection& conn, std::string_view out);
    static void close_by_force(Connection& conn);
    void on_session_end(const std::shared_ptr<Connection>& conn);
    // Connection bookkeeping, shared with the stop timers so they never need the server itself.
    struct Tracker {
        std::mutex mutex;
        std::condition_variable stopped_cv;
        bool accepting_done = true;
        bool stopped = false;
        std::unordered_set<std::shared_ptr<Connection>> connections;
        std::size_t leaving = 0;  // connections taken to make room whose sessions have not ended yet

        std::size_t open() const { return connections.size() - leaving; }
        void close_connections(bool idle_only);
        // Takes the connection idle longest, if any, for closing; under `mutex`.
        std::shared_ptr<Connection> evict_idlest();
        void finish();
    };

    Runtime& runtime_;
    config::Config config_;
    ServerSettings settings_;
    Backends backends_;
    core::ShutdownReceiver receiver_;

    std::vector<std::pair<std::string, Stage>> stages_;
    StateRegistry state_;
    Router router_;

    // The acceptor, the stop timer, the signal watch and the refusal log live on the first I/O
    // context and are touched on its thread only.
    std::shared_ptr<Acceptor> acceptor_;
    std::shared_ptr<Timer> stop_timer_;
    std::shared_ptr<class SignalWatch> signals_;
    std::shared_ptr<RefusalLog> refusals_;
    std::future<void> receiver_task_;  // the stage "Shutdown" task; ends once the receiver is closed
    std::uint16_t bound_port_ = 0;

    std::atomic<bool> stopping_{false};
    std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
};

}  // namespace api
