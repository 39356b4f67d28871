#pragma once
// Tunnel healing. A tunnel the daemon created is watched: the system's announcements (a process
// that ended, a link removed or set down), failed tunnel calls and periodic checks lead to a
// check, and a tunnel found broken is built again from what the client gave it: key, port,
// peers, addresses, running or stopped, routes and DNS. A tunnel that keeps breaking is rebuilt
// after growing pauses and is given up (`failed`) after several failed rebuilds in a row, while
// rebuilds go on. Interfaces the daemon found rather than created are only reported.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/events/broker.hpp"
#include "api/runtime.hpp"
#include "api/server_settings.hpp"
#include "api/v1/stores.hpp"

namespace api::v1::supervision {

namespace wg = wgctrl::platform_specific::common;

struct Deps {
    std::shared_ptr<types::InterfaceStore> interfaces;
    std::shared_ptr<types::RouteManagerStore> routes;
    std::shared_ptr<types::DnsMonStore> dns;
    std::function<wg::WgResult<std::unique_ptr<wg::WgInterface>>(const std::string&)> make_tunnel;
    BlockingPool* pool = nullptr;
    std::shared_ptr<api::events::Broker> events;  // may be null
};

class Supervisor {
public:
    Supervisor(Deps deps, HealingSettings settings);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // A new interface, before its record is published: its tunnel's faults are watched from now.
    void adopt(const types::InterfaceHandle& record);
    // Something may be wrong with the tunnel (a call on it failed): it is checked soon, on the
    // pool; the caller does not wait.
    void suspect(const types::InterfaceHandle& record, std::string hint);
    // No further checks or rebuilds; one under way stops at its next step. Idempotent.
    void stop();

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::mutex stop_mutex_;
    std::thread timer_;
};

// The reason a request on an interface that is not whole answers 500 with, or nullopt.
std::optional<std::string> unavailable(const types::InterfaceRecord& record);

}  // namespace api::v1::supervision
