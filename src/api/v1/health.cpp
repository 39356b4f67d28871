/*
 * Keeps the fault and rebuild record of one interface and serves it over HTTP. Changes come in
 * through small methods that each take the record's own mutex, separate from the tunnel's lock, so
 * health can be read while a rebuild holds that one. Failed is sticky: only rebuilt leads out of
 * it.
 */
#include "api/v1/health.hpp"

#include "api/v1/handler_util.hpp"
#include "api/v1/interface.hpp"

namespace api::v1::health {

Snapshot InterfaceHealth::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Records the fault without touching the condition, which the other methods move.
void InterfaceHealth::fault(std::string what, std::int64_t unix_seconds) {
    std::lock_guard lock(mutex_);
    state_.last_fault = std::move(what);
    state_.last_fault_at = unix_seconds;
}

void InterfaceHealth::recovering() {
    std::lock_guard lock(mutex_);
    if (state_.condition != Condition::Failed) state_.condition = Condition::Recovering;
}

// After giving up, a further attempt still counts but is shown as failed until rebuilt is called:
// `restarts` goes from 5 to 6, the condition stays Failed.
void InterfaceHealth::rebuilding() {
    std::lock_guard lock(mutex_);
    if (state_.condition != Condition::Failed) state_.condition = Condition::Recovering;
    ++state_.restarts;
}

void InterfaceHealth::rebuilt() {
    std::lock_guard lock(mutex_);
    state_.condition = Condition::Normal;
}

void InterfaceHealth::gave_up() {
    std::lock_guard lock(mutex_);
    state_.condition = Condition::Failed;
}

const char* state_text(Condition condition, bool up) noexcept {
    switch (condition) {
        case Condition::Recovering: return "recovering";
        case Condition::Failed: return "failed";
        // Normal says nothing of up or down, so the tunnel's own state decides below.
        case Condition::Normal: break;
    }
    return up ? "running" : "stopped";
}

namespace {

Response get_health(Request& req) {
    const auto& store = state<types::InterfaceStore>(req);
    auto record = store.find(req.params[0]);
    if (!record) return not_found();
    Snapshot health = record->health.snapshot();
    bool up = false;
    // A tunnel being rebuilt may hold its lock for a while: its state is known without it.
    if (health.condition == Condition::Normal) {
        auto iface = interface::lock_interface(store, req.params[0]);
        if (!iface) return not_found();
        // A missing tunnel reads as not up; state_text ignores `up` unless the condition is
        // Normal.
        up = iface->tunnel && iface->tunnel->is_up();
        health = iface->health.snapshot();  // may have moved while this waited for the lock
    }
    nlohmann::ordered_json body;
    body["state"] = state_text(health.condition, up);
    body["restarts"] = health.restarts;
    body["last_fault"] = health.last_fault ? nlohmann::ordered_json(*health.last_fault) : nlohmann::ordered_json(nullptr);
    body["last_fault_at"] = health.last_fault_at;
    return ok(body);
}

}  // namespace

std::vector<Route> health_routes() {
    return {key_route(http::verb::get, "/interface/<id>/health", "get_health", get_health)};
}

}  // namespace api::v1::health
