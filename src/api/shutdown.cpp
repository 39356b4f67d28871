#include "api/shutdown.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "api/events/broker.hpp"
#include "api/server.hpp"

namespace api {

namespace asio = boost::asio;

SignalWatch::SignalWatch(asio::io_context& io, ShutdownTrigger& trigger) : set_(io, SIGINT, SIGTERM) {
    set_.async_wait([&trigger](const boost::system::error_code& ec, int) {
        if (!ec) trigger.trigger_shutdown();
    });
}

void SignalWatch::cancel() {
    boost::system::error_code ec;
    set_.cancel(ec);
}

void run_stop(StopPlan plan) {
    plan.listener->stop();
    if (plan.signals) plan.signals->cancel();
    auto connections = plan.connections;
    auto timer = plan.timer;
    connections->close_all(true);
    timer->expires_after(plan.grace);
    timer->async_wait([connections, timer, mercy = plan.mercy](const boost::system::error_code& ec) {
        if (ec) return;
        connections->close_all(true);
        timer->expires_after(mercy);
        timer->async_wait([connections, timer](const boost::system::error_code& ec2) {
            if (ec2) return;
            connections->close_all(false);
            connections->finish();
        });
    });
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
