#pragma once
// How one interface's tunnel is: the record the tunnel-healing code keeps per interface, and
// the route that shows it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http_types.hpp"

namespace api::v1::health {

enum class Condition {
    Normal,      // running or stopped, as the tunnel says
    Recovering,  // being rebuilt after a fault
    Failed,      // rebuilds gave up until one succeeds or the interface is deleted
};

struct Snapshot {
    Condition condition = Condition::Normal;
    std::uint64_t restarts = 0;             // rebuild attempts since creation, failed ones too
    std::optional<std::string> last_fault;  // what broke last
    std::int64_t last_fault_at = 0;         // when, in seconds since the Unix epoch; 0: never
};

// Thread-safe; the lock is held only to copy or change a few fields.
class InterfaceHealth {
public:
    Snapshot snapshot() const;

    // A fault noticed: kept with its time until the next one.
    void fault(std::string what, std::int64_t unix_seconds);
    // The tunnel is out of use until a rebuild brings it back (given up stays given up).
    void recovering();
    // A rebuild begins; counted whether it succeeds or not.
    void rebuilding();
    void rebuilt();
    void gave_up();

private:
    mutable std::mutex mutex_;
    Snapshot state_;
};

// "running" / "stopped" (from the tunnel's state, `up`), "recovering" / "failed".
const char* state_text(Condition condition, bool up) noexcept;

// GET /interface/<id>/health.
std::vector<Route> health_routes();

}  // namespace api::v1::health
