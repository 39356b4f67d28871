#pragma once
// The graceful stop: no further connection is accepted, connections between requests close at
// once, requests in progress get a grace period and then a last chance, and what is still open
// after that is closed by force.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <memory>

#include "api/connection_set.hpp"
#include "api/http_types.hpp"
#include "api/listener.hpp"

namespace api {

// Ctrl-C and SIGTERM start the stop.
class SignalWatch {
public:
    SignalWatch(boost::asio::io_context& io, ShutdownTrigger& trigger);
    void cancel();

private:
    boost::asio::signal_set set_;
};

struct StopPlan {
    std::shared_ptr<Listener> listener;
    std::shared_ptr<SignalWatch> signals;  // may be null
    std::shared_ptr<ConnectionSet> connections;
    std::shared_ptr<IoTimer> timer;
    std::chrono::milliseconds grace, mercy;
};

// On the listener's thread. Holds what it needs itself: the server may be gone before it ends.
void run_stop(StopPlan plan);

}  // namespace api
