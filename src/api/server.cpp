#include "api/server.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "api/events/broker.hpp"
#include "api/shutdown.hpp"

namespace api {

namespace asio = boost::asio;

ApiServer::ApiServer(Runtime& runtime, config::Config config, ServerSettings settings, Backends backends,
                     core::ShutdownReceiver receiver)
    : runtime_(runtime),
      config_(std::move(config)),
      settings_(std::move(settings)),
      backends_(std::move(backends)),
      receiver_(std::move(receiver)),
      connections_(std::make_shared<ConnectionSet>(settings_.max_connections)),
      sessions_{settings_, router_, state_, runtime_, *this, connections_->stopping} {}

ApiServer::~ApiServer() {
    trigger_shutdown();
    wait();
    // While the runtime still runs, sessions closed by force may still be unwinding; they touch
    // this object until they end. Once the runtime is stopped they never resume, and their
    // connections must go with their own I/O contexts, not with the last of them.
    if (!runtime_.stopped())
        connections_->wait_empty();
    else
        connections_->release_all();
}

std::expected<ServerSettings, std::string> ApiServer::settings_from(const config::Config& config) {
    ServerSettings s;
    boost::system::error_code ec;
    const std::string listen = config.api.listen.value_or(kDefaultAddress);
    s.address = asio::ip::make_address(listen, ec);
    // make_address also takes scoped IPv6 texts ("fe80::1%eth0"); only plain literals are addresses here.
    if (ec || listen.find('%') != std::string::npos)
        return std::unexpected("Invalid listen address '" + listen + "': not an IPv4 or IPv6 address literal");
    s.port = config.api.port.value_or(kDefaultPort);
    return s;
}

void ApiServer::add_stage(std::string name, Stage stage) { stages_.emplace_back(std::move(name), std::move(stage)); }

std::expected<void, std::string> ApiServer::start() {
    spdlog::info("Configured for {}:{}, JSON limit {} bytes, keep-alive {} s, {} I/O threads",
                 settings_.address.to_string(), settings_.port, settings_.json_limit,
                 settings_.keep_alive.count() / 1000, runtime_.workers());
    StageContext ctx{*this, state_, router_, config_, backends_, runtime_, settings_};
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        // Copy: a stage may add stages and so reallocate the list.
        auto [name, stage] = stages_[i];
        spdlog::info("Stage \"{}\"", name);
        if (auto r = stage(ctx); !r) return std::unexpected(r.error());
    }
    for (const auto& r : router_.routes())
        spdlog::info("Route {} {} ({}){}", std::string(http::to_string(r.method)), r.path, r.name,
                     r.json_body ? " application/json" : "");

    auto listener = Listener::bind(runtime_, settings_, connections_);
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    stop_timer_ = std::make_shared<IoTimer>(listener_->executor());
    if (settings_.handle_signals) signals_ = std::make_shared<SignalWatch>(runtime_.io(0), *this);
    listener_->start([this](std::shared_ptr<Connection> conn) {
        start_session(sessions_, conn, [connections = connections_, conn] { connections->remove(conn); });
    });
    const auto port = std::to_string(listener_->port());
    spdlog::info("API listening on http://{}", settings_.address.is_v6()
                                                   ? "[" + settings_.address.to_string() + "]:" + port
                                                   : settings_.address.to_string() + ":" + port);

    // Stage "Shutdown": a stop request on the receiver starts the graceful shutdown.
    if (receiver_) {
        auto done = std::make_shared<std::promise<void>>();
        receiver_task_ = done->get_future();
        runtime_.blocking().post([this, rx = receiver_, done] {
            rx->wait();
            trigger_shutdown();
            done->set_value();
        });
    }
    // After the start-up summary the console shows only warnings and errors.
    spdlog::set_level(spdlog::level::warn);
    return {};
}

void ApiServer::trigger_shutdown() {
    if (connections_->stopping.exchange(true)) return;
    // Event streams tell their clients and end within the grace.
    if (auto* broker = state_.get<events::Broker>()) broker->stop();
    if (!listener_) return connections_->finish();
    spdlog::warn("Shutdown requested; stopping the API server");
    // Triggers come from any thread; the stop runs on the listener's, the only one that touches
    // the listener, the signal watch and the stop timer.
    asio::post(listener_->executor(), [plan = StopPlan{listener_, signals_, connections_, stop_timer_,
                                                       settings_.grace, settings_.mercy}] { run_stop(plan); });
}

void ApiServer::wait() {
    connections_->wait_stopped();
    if (stop_timer_) asio::post(stop_timer_->get_executor(), [t = stop_timer_] { t->cancel(); });
    // Requests still queued for a key check or a pool thread do not start once the server has
    // stopped: their connections are closed, which they look at before they start. The pools
    // belong to whoever owns the runtime.
    if (receiver_) {
        receiver_->close();  // lets the waiting shutdown task end
        // A task the pool dropped unrun leaves a broken promise, which is ready as well.
        if (receiver_task_.valid()) receiver_task_.wait();
    }
}

}  // namespace api
