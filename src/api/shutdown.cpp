/*
 * Turns SIGINT or SIGTERM into a shutdown request, and runs the stop as chained timer waits, so no
 * thread blocks.
 */
#include "api/shutdown.hpp"

namespace api {

namespace asio = boost::asio;

SignalWatch::SignalWatch(asio::io_context& io, ShutdownTrigger& trigger) : set_(io, SIGINT, SIGTERM) {
    set_.async_wait([&trigger](const boost::system::error_code& ec, int) {
        // A cancelled wait arrives with an error and triggers nothing.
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
    // The captured pointers keep timer and connections alive until the chain ends.
    timer->async_wait([connections, timer, mercy = plan.mercy](const boost::system::error_code& ec) {
        if (ec) return;
        connections->close_all(true);
        // With grace 2000 ms and mercy 3000 ms, force comes about 5 s after the stop began.
        timer->expires_after(mercy);
        timer->async_wait([connections, timer](const boost::system::error_code& ec2) {
            if (ec2) return;
            connections->close_all(false);
            connections->finish();
        });
    });
}

}  // namespace api
