/*
 * Builds in-memory interface, route and DNS backends that touch no real network and are steered by
 * a test through one shared FakeWorld. Backend calls that matter to a test first go through enter,
 * which logs the call, parks it at a held gate, then throws or returns an injected error; only
 * after that does the fake read or change device state. Devices are tracked by serial id, with a
 * second map from name to the newest id, so two devices may briefly share a name. One mutex guards
 * the world's state and one condition variable serves both sides of a gate. Faults, gates and
 * canned answers can be set before or during a run, because they are looked up at each call.
 */
#include "support/api_fake_backend.hpp"

#include <stdexcept>
#include <tuple>

namespace apitest {

// The separator goes before each item except the first, so a and b with "," give "a,b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

std::vector<std::string> FakeWorld::calls() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Entries have the form subject.op(args), so the prefix "rm." picks out the route calls and
// "wg0.add_peer" those of one device. Log order is kept.
std::vector<std::string> FakeWorld::calls(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : log_)
        if (e.starts_with(prefix)) out.push_back(e);
    return out;
}

void FakeWorld::clear_calls() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Silences the log entries of both enter and died. Gates and injected faults keep working while
// logging is off.
void FakeWorld::set_logging(bool on) {
    std::lock_guard lock(mutex_);
    logging_ = on;
}

// The key may be a bare op such as "add_peer", "wg0.add_peer", or the full "wg0.add_peer(key)";
// enter tries the most specific first. The error is returned on each matching call until heal, and
// a second call with the same key replaces it.
void FakeWorld::fail(const std::string& op, wg::WgError error) {
    std::lock_guard lock(mutex_);
    wg_failures_[op] = std::move(error);
}

// Separate from fail because the DNS calls return another error type and discard what enter
// returns. The key here is the bare op, such as "set_dns".
void FakeWorld::fail_dns(const std::string& op, wg::DnsError error) {
    std::lock_guard lock(mutex_);
    dns_failures_[op] = std::move(error);
}

// Matches the bare op or subject.op, but not the form with arguments.
void FakeWorld::throw_in(const std::string& op) {
    std::lock_guard lock(mutex_);
    throwing_.insert(op);
}

// Ends injected errors and exceptions only. Broken devices, held gates, the partial count and the
// refused switch stay as they are.
void FakeWorld::heal() {
    std::lock_guard lock(mutex_);
    wg_failures_.clear();
    dns_failures_.clear();
    throwing_.clear();
}

// Read only when apply_peer_changes is made to fail: it is the number of changes that still take
// effect before the error is returned.
void FakeWorld::apply_partly(std::size_t n) {
    std::lock_guard lock(mutex_);
    partial_ = n;
}

std::size_t FakeWorld::partial() const {
    std::lock_guard lock(mutex_);
    return partial_;
}

void FakeWorld::refuse_switch(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_switch_ = refuse;
}

// Turns on port conflicts, which bind ignores until this is called. The value is the upper bound
// of a random delay drawn by linger, and must not be negative.
void FakeWorld::model_ports(std::chrono::microseconds max_linger) {
    std::lock_guard lock(mutex_);
    port_linger_ = max_linger;
}

// Claims a listen port for the device, or returns the address-in-use error if another device holds
// it. The id must belong to a live device.
std::optional<wg::WgError> FakeWorld::bind(std::uint64_t id, std::optional<std::uint16_t> port) {
    std::lock_guard lock(mutex_);
    // No port, or port 0, cannot clash with anything; the port recorded earlier is then left
    // unchanged.
    if (!port_linger_ || !port || *port == 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    // Another device holds the port while it is up, or for a while after it went down or bound. A
    // device that has just come up does not count until its rebind_at has passed. For example, if
    // a device went down at 0 with a delay of 300 us, a bind of its port by another is refused at
    // 200 us and succeeds at 400 us.
    for (const auto& [other, d] : devices_)
        if (other != id && d.port == port && now >= d.rebind_at && (d.up || now < d.linger_until))
            return wg::WgError::internal("Failed to configure interface: UAPI set refused: errno=-98 "
                                         "(Address already in use)");
    auto& d = devices_.at(id);
    d.port = port;
    // Even a device that is still down keeps its new port for a short random time.
    d.linger_until = now + linger();
    return std::nullopt;
}

// Closes a gate that enter will stop at, keyed by the bare op or by subject.op.
void FakeWorld::hold(const std::string& op) {
    std::lock_guard lock(mutex_);
    gates_[op] = Gate{};
}

// Returns true once at least count callers are parked at the gate, or false on timeout. A test can
// use it to be certain a call is in progress before acting. The gate is looked up on each wake-up,
// since it may not exist yet or may be gone.
bool FakeWorld::wait_held(const std::string& op, std::chrono::milliseconds timeout, int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        auto it = gates_.find(op);
        return it != gates_.end() && it->second.waiting >= count;
    });
}

// The gate is opened but not erased here, because parked callers still need to find it when they
// wake; the last of them erases it. Releasing an op that is not held changes nothing.
void FakeWorld::release(const std::string& op) {
    std::lock_guard lock(mutex_);
    if (auto it = gates_.find(op); it != gates_.end()) it->second.open = true;
    cv_.notify_all();
}

// Takes no lock itself, since set_peer_status locks the same non-recursive mutex.
void FakeWorld::set_traffic(const std::string& iface, const std::vector<wg::PeerTrafficStat>& stats) {
    std::vector<wg::PeerStatus> status;
    for (const auto& t : stats) status.push_back({t.pubkey, std::nullopt, 0, t.rx_bytes, t.tx_bytes});
    set_peer_status(iface, std::move(status));
}

// Stored by name, not by device id, so it can be set before the device exists and outlives it.
void FakeWorld::set_peer_status(const std::string& iface, std::vector<wg::PeerStatus> status) {
    std::lock_guard lock(mutex_);
    status_[iface] = std::move(status);
}

void FakeWorld::set_bypass_list(std::vector<std::string> list) {
    std::lock_guard lock(mutex_);
    bypass_list_ = std::move(list);
}

// Counts devices, not names: two live devices called wg0 count as two.
int FakeWorld::live_interfaces() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_.size());
}

std::map<std::string, wg::WgPeerConfig> FakeWorld::device_peers(const std::string& iface) const {
    std::lock_guard lock(mutex_);
    const DeviceState* d = newest(iface);
    return d ? d->peers : std::map<std::string, wg::WgPeerConfig>{};
}

bool FakeWorld::device_up(const std::string& iface) const {
    std::lock_guard lock(mutex_);
    const DeviceState* d = newest(iface);
    return d && d->up;
}

// Marks the newest device of that name so that its check fails, without calling its hint. Does
// nothing if there is no such device.
void FakeWorld::break_device(const std::string& iface, const std::string& what) {
    std::lock_guard lock(mutex_);
    if (auto n = newest_.find(iface); n != newest_.end()) broken_[n->second] = what;
}

std::optional<std::string> FakeWorld::broken(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = broken_.find(id);
    return it == broken_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Marks the device broken like break_device, and also tells whoever watches it. The mark is set
// first, so a check made from within the hint already sees the fault.
void FakeWorld::announce(const std::string& iface, const std::string& what) {
    wg::WgInterface::FaultHint hint;
    {
        std::lock_guard lock(mutex_);
        auto n = newest_.find(iface);
        if (n == newest_.end()) return;
        broken_[n->second] = what;
        if (auto h = hints_.find(n->second); h != hints_.end()) hint = h->second;
    }
    // Called after the lock is released, because a hint that calls back into the world would
    // otherwise deadlock. It is empty if nobody watches the device.
    if (hint) hint(what);
}

// Keeps one hint per device; a later one replaces it, and died drops it.
void FakeWorld::watched(std::uint64_t id, wg::WgInterface::FaultHint hint) {
    std::lock_guard lock(mutex_);
    hints_[id] = std::move(hint);
}

// Has to be called before the interface is created, as FakeInterface reads this once in its
// constructor.
void FakeWorld::found(const std::string& iface) {
    std::lock_guard lock(mutex_);
    found_.insert(iface);
}

bool FakeWorld::is_found(const std::string& iface) const {
    std::lock_guard lock(mutex_);
    return found_.contains(iface);
}

// Total creations under this name; unlike live_interfaces it does not drop when a device is
// destroyed.
int FakeWorld::made(const std::string& iface) const {
    std::lock_guard lock(mutex_);
    auto it = made_.find(iface);
    return it == made_.end() ? 0 : it->second;
}

// Only real transitions start a delay; asking for the current state again moves no deadline. Going
// down keeps the port taken for a while, and coming up delays the moment it counts as taken. It
// takes no lock, so the caller must hold the mutex.
void FakeWorld::switched(DeviceState& d, bool up) {
    const auto now = std::chrono::steady_clock::now();
    if (d.up && !up) d.linger_until = now + linger();
    if (!d.up && up) d.rebind_at = now + linger();
    d.up = up;
}

// The order matters. Logging first makes a parked call visible in calls(), and checking faults
// after the gates lets a test inject one while the call is held.
std::optional<wg::WgError> FakeWorld::enter(const std::string& subject, const std::string& op, const std::string& args) {
    std::unique_lock lock(mutex_);
    if (logging_) log_.push_back(subject + "." + op + "(" + args + ")");
    // A call can be stopped twice, first by the gate for its subject and then by the one for the
    // op alone.
    wait_gate(lock, subject + "." + op);
    wait_gate(lock, op);
    if (throwing_.contains(op) || throwing_.contains(subject + "." + op))
        throw std::runtime_error("injected fault in " + op);
    // The narrowest key wins: with errors set for both "add_peer" and "wg0.add_peer", wg0 gets its
    // own and other devices get the general one.
    if (auto it = wg_failures_.find(subject + "." + op + "(" + args + ")"); it != wg_failures_.end())
        return it->second;
    if (auto it = wg_failures_.find(subject + "." + op); it != wg_failures_.end()) return it->second;
    if (auto it = wg_failures_.find(op); it != wg_failures_.end()) return it->second;
    return std::nullopt;
}

std::optional<wg::DnsError> FakeWorld::dns_failure(const std::string& op) {
    std::lock_guard lock(mutex_);
    if (auto it = dns_failures_.find(op); it != dns_failures_.end()) return it->second;
    return std::nullopt;
}

std::vector<wg::PeerStatus> FakeWorld::peer_status(const std::string& iface) const {
    std::lock_guard lock(mutex_);
    auto it = status_.find(iface);
    return it == status_.end() ? std::vector<wg::PeerStatus>{} : it->second;
}

// Derived from peer_status, which does the locking, so both views agree with whatever was set
// last.
std::vector<wg::PeerTrafficStat> FakeWorld::traffic(const std::string& iface) const {
    std::vector<wg::PeerTrafficStat> out;
    for (const auto& s : peer_status(iface)) out.push_back({s.pubkey, s.rx_bytes, s.tx_bytes});
    return out;
}

std::vector<std::string> FakeWorld::bypass_list() const {
    std::lock_guard lock(mutex_);
    return bypass_list_;
}

bool FakeWorld::switch_refused() const {
    std::lock_guard lock(mutex_);
    return refuse_switch_;
}

// Registers a new device and returns its id and luid; id 3 gets luid 1003. A device with the same
// name stays alive, but lookups by name now lead to the new one.
std::pair<std::uint64_t, std::uint64_t> FakeWorld::born(const std::string& iface) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++serial_;
    devices_[id] = DeviceState{iface};
    newest_[iface] = id;
    ++made_[iface];
    return {id, 1000 + id};
}

void FakeWorld::died(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    if (logging_) log_.push_back(it->second.name + ".destroyed()");
    // The name entry goes only if it still points at this device. If wg0 was created as 1 and
    // again as 2, the late end of 1 must not hide 2.
    if (auto n = newest_.find(it->second.name); n != newest_.end() && n->second == id) newest_.erase(n);
    // Erased after the log entry and name lookup, which both read the name stored in it.
    devices_.erase(it);
    broken_.erase(id);
    hints_.erase(id);
}

// The pointer leads into devices_, so it is good only while the caller holds the mutex.
const FakeWorld::DeviceState* FakeWorld::newest(const std::string& iface) const {
    auto n = newest_.find(iface);
    if (n == newest_.end()) return nullptr;
    auto it = devices_.find(n->second);
    return it == devices_.end() ? nullptr : &it->second;
}

// Needs the mutex held through the given lock; waiting lets go of it, so other calls and the test
// can proceed. Returns at once if there is no gate or it is open.
void FakeWorld::wait_gate(std::unique_lock<std::mutex>& lock, const std::string& key) {
    auto it = gates_.find(key);
    if (it == gates_.end() || it->second.open) return;
    ++it->second.waiting;
    // Wakes wait_held, which sleeps on the same condition variable and checks the waiting count.
    cv_.notify_all();
    cv_.wait(lock, [&] { return gates_.at(key).open; });
    // With two callers parked, the first to wake leaves 1 and the second reaches 0 and erases the
    // gate, so later calls pass freely.
    if (--gates_.at(key).waiting == 0) gates_.erase(key);  // the hold ends with its last caller
}

// Draws a delay from zero to the maximum, both included, or zero when ports are not modelled. It
// changes the random generator, so the mutex must be held.
std::chrono::microseconds FakeWorld::linger() {
    if (!port_linger_) return {};
    return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, port_linger_->count())(random_));
}

namespace {

// Flags a second thread entering while one is inside.
class UseGuard {
public:
    // The exchange sets the flag and reads its old value in one step, so of two threads just one
    // becomes owner. The other is counted, not blocked, and its destructor leaves the flag alone
    // while the owner is still inside.
    UseGuard(std::atomic<bool>& busy, std::atomic<int>& overlaps) : busy_(busy) {
        if (busy_.exchange(true)) ++overlaps;
        else owner_ = true;
    }
    ~UseGuard() {
        if (owner_) busy_.store(false);
    }

private:
    std::atomic<bool>& busy_;
    bool owner_ = false;
};

// A device whose state lives in the world under id_. Most methods take the guard, pass through
// enter, then validate and touch the device. created, check and watch skip both guard and enter,
// so they are neither logged nor held and never count as an overlap.
class FakeInterface final : public wg::WgInterface {
public:
    // Registration happens here, so a device exists in the world exactly as long as this object.
    FakeInterface(std::shared_ptr<FakeWorld> world, std::string name) : world_(std::move(world)), name_(std::move(name)) {
        std::tie(id_, luid_) = world_->born(name_);
        found_ = world_->is_found(name_);
    }
    ~FakeInterface() override { world_->died(id_); }

    wg::WgResult<void> configure(const wg::WgInterfaceSettings& s) override {
        UseGuard g(busy_, world_->overlaps_);
        // Logged as key and port, with "-" when no port is given. An injected error comes before
        // the key check, so it wins over a bad key.
        if (auto e = world_->enter(name_, "configure",
                                   s.private_key + "," + (s.listen_port ? std::to_string(*s.listen_port) : "-")))
            return wg::fail(*e);
        if (!wg::parse_key(s.private_key)) return wg::fail(wg::WgError::bad_parameter("Invalid privkey format"));
        // Comes last so that a failed call claims no port.
        if (auto e = world_->bind(id_, s.listen_port)) return wg::fail(*e);
        return {};
    }
    wg::WgResult<void> add_peer(const wg::WgPeerConfig& p) override {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter(name_, "add_peer", p.pubkey)) return wg::fail(*e);
        // The same checks the real devices make, so the API sees the library's texts.
        if (!wg::parse_key(p.pubkey)) return wg::fail(wg::WgError::bad_parameter("Invalid privkey format"));
        if (p.psk && !wg::parse_key(*p.psk)) return wg::fail(wg::WgError::bad_parameter("Invalid psk format"));
        if (p.endpoint && !wg::parse_socket_address(*p.endpoint))
            return wg::fail(wg::WgError::bad_parameter("Invalid endpoint address"));
        return world_->with_device(id_, [&](FakeWorld::DeviceState& d) -> wg::WgResult<void> {
            // emplace leaves an existing peer untouched, so a duplicate is reported without
            // changing its configuration.
            if (!d.peers.emplace(p.pubkey, p).second) return wg::fail(wg::WgError::duplicated_entry("Duplicated entry"));
            return {};
        });
    }
    // Has no way to report an error, so one injected with fail is ignored here; gates and throw_in
    // still apply.
    std::vector<wg::WgPeerConfig> list_peers() override {
        UseGuard g(busy_, world_->overlaps_);
        (void)world_->enter(name_, "list_peers", "");
        return world_->with_device(id_, [](FakeWorld::DeviceState& d) {
            std::vector<wg::WgPeerConfig> out;
            for (const auto& [_, p] : d.peers) out.push_back(p);
            return out;
        });
    }
    wg::WgResult<wg::WgPeerConfig> find_peer(const std::string& key) override {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter(name_, "find_peer", key)) return wg::fail(*e);
        return world_->with_device(id_, [&](FakeWorld::DeviceState& d) -> wg::WgResult<wg::WgPeerConfig> {
            auto it = d.peers.find(key);
            if (it == d.peers.end()) return wg::fail(wg::WgError::entry_not_found("Entry not found!"));
            return it->second;
        });
    }
    wg::WgResult<void> remove_peer(const std::string& key) override {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter(name_, "remove_peer", key)) return wg::fail(*e);
        if (!wg::parse_key(key)) return wg::fail(wg::WgError::bad_parameter("Invalid privkey format"));
        // Removing a well-formed key that is not present succeeds, unlike find_peer, which reports
        // it.
        world_->with_device(id_, [&](FakeWorld::DeviceState& d) { d.peers.erase(key); });
        return {};
    }
    // One call for the batch, logged as "-removed,+set,...".
    wg::WgResult<void> apply_peer_changes(const wg::PeerChanges& c) override {
        UseGuard g(busy_, world_->overlaps_);
        std::vector<std::string> keys;
        for (const auto& k : c.remove) keys.push_back("-" + k);
        for (const auto& p : c.set) keys.push_back("+" + p.pubkey);
        // The injected error is kept rather than returned at once, so that part of the batch can
        // be applied first. A peer that fails its check still returns before any change is made.
        auto failure = world_->enter(name_, "apply_peer_changes", join(keys));
        for (const auto& p : c.set)
            if (auto r = wg::check_peer(p); !r) return r;
        // Without an injected error the limit covers the whole batch. With one, two removals, two
        // sets and a partial count of 3, both removals and the first set are applied.
        const std::size_t limit = failure ? world_->partial() : c.remove.size() + c.set.size();
        world_->with_device(id_, [&](FakeWorld::DeviceState& d) {
            // One counter runs through both loops, so removals use up the limit before sets.
            // Unlike add_peer, a set replaces an existing peer.
            std::size_t done = 0;
            for (const auto& k : c.remove)
                if (done++ < limit) d.peers.erase(k);
            for (const auto& p : c.set)
                if (done++ < limit) d.peers.insert_or_assign(p.pubkey, p);
        });
        if (failure) return wg::fail(*failure);
        return {};
    }
    bool is_up() override {
        UseGuard g(busy_, world_->overlaps_);
        (void)world_->enter(name_, "is_up", "");
        return world_->with_device(id_, [](FakeWorld::DeviceState& d) { return d.up; });
    }
    wg::WgResult<std::vector<wg::PeerTrafficStat>> get_traffic_stats() override {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter(name_, "get_traffic_stats", "")) return wg::fail(*e);
        // Comes from what the test set for this name, not from the peers added to the device.
        return world_->traffic(name_);
    }
    wg::WgResult<std::vector<wg::PeerStatus>> get_peer_status() override {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter(name_, "get_peer_status", "")) return wg::fail(*e);
        return world_->peer_status(name_);
    }
    std::string get_luid() override {
        UseGuard g(busy_, world_->overlaps_);
        (void)world_->enter(name_, "get_luid", "");
        return std::to_string(luid_);
    }
    bool up() override { return set_state(true); }
    bool down() override { return set_state(false); }
    // False when the name was marked with found before construction, as if the device had existed
    // already.
    bool created() const override { return !found_; }
    wg::WgResult<void> check() override {
        // The fault stays until this device is destroyed; heal does not clear it.
        if (auto what = world_->broken(id_)) return wg::fail(wg::WgError::internal(*what));
        return {};
    }
    void watch(FaultHint on_fault) override { world_->watched(id_, std::move(on_fault)); }
    // The addresses are only logged; no device state records them.
    wg::WgResult<void> set_addresses(const std::vector<std::string>& addresses) override {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter(name_, "set_addresses", join(addresses))) return wg::fail(*e);
        return {};
    }

private:
    // An error injected for "up" or "down" has no effect here; only refuse_switch makes the result
    // false.
    bool set_state(bool up) {
        UseGuard g(busy_, world_->overlaps_);
        (void)world_->enter(name_, up ? "up" : "down", "");
        // Like the real device: the state asked for is remembered even when refused.
        world_->with_device(id_, [&](FakeWorld::DeviceState& d) { world_->switched(d, up); });
        return !world_->switch_refused();
    }
    std::shared_ptr<FakeWorld> world_;
    std::string name_;
    std::uint64_t id_ = 0;
    std::uint64_t luid_ = 0;
    bool found_ = false;
    std::atomic<bool> busy_{false};
};

// Keeps no routes: calls are logged under "rm" and otherwise just succeed or fail. The busy flag
// belongs to the object, so overlaps are counted within one manager, not between it and an
// interface.
class FakeRouteManager final : public wg::RouteManager {
public:
    explicit FakeRouteManager(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}

    wg::WgResult<void> on_first_interface() override { return plain("on_first_interface", ""); }
    wg::WgResult<void> on_interface_delete() override { return plain("on_interface_delete", ""); }
    wg::WgResult<void> on_default_route() override { return plain("on_default_route", ""); }
    wg::WgResult<void> add_route(const std::string& iface, const std::string& route) override {
        return plain("add_route", iface + "," + route);
    }
    wg::WgResult<void> remove_route(const std::string& iface, const std::string& route) override {
        return plain("remove_route", iface + "," + route);
    }
    wg::WgResult<void> add_bypass(const std::string& dest) override { return plain("add_bypass", dest); }
    wg::WgResult<void> remove_bypass(const std::string& dest) override { return plain("remove_bypass", dest); }
    wg::WgResult<std::vector<std::string>> list_bypass() override {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter("rm", "list_bypass", "")) return wg::fail(*e);
        // Returns the list given to set_bypass_list; add_bypass and remove_bypass do not alter it.
        return world_->bypass_list();
    }

private:
    wg::WgResult<void> plain(const char* op, const std::string& args) {
        UseGuard g(busy_, world_->overlaps_);
        if (auto e = world_->enter("rm", op, args)) return wg::fail(*e);
        return {};
    }
    std::shared_ptr<FakeWorld> world_;
    std::atomic<bool> busy_{false};
};

// Calls are logged under "dns", and their errors come from fail_dns. Exceptions and gates still
// reach them through enter.
class FakeDnsMonitor final : public wg::DnsMonitor {
public:
    explicit FakeDnsMonitor(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}

    // Logged with the servers in brackets, as in "dns.set_dns(1001,[a,b])", so the luid stays
    // distinct from the list.
    wg::DnsResult<void> set_dns(const std::string& luid, const std::vector<std::string>& servers) override {
        UseGuard g(busy_, world_->overlaps_);
        (void)world_->enter("dns", "set_dns", luid + ",[" + join(servers) + "]");
        if (auto e = world_->dns_failure("set_dns")) return std::unexpected(*e);
        return {};
    }
    wg::DnsResult<void> reset_dns() override {
        UseGuard g(busy_, world_->overlaps_);
        (void)world_->enter("dns", "reset_dns", "");
        if (auto e = world_->dns_failure("reset_dns")) return std::unexpected(*e);
        return {};
    }

private:
    std::shared_ptr<FakeWorld> world_;
    std::atomic<bool> busy_{false};
};

}  // namespace

// The world must be owned by a shared_ptr, or shared_from_this throws.
api::Backends FakeWorld::backends() {
    // The factories keep the world alive for as long as the server holds them.
    auto self = shared_from_this();
    return api::Backends{
        [self](const std::string& name) -> wg::WgResult<std::unique_ptr<wg::WgInterface>> {
            // An injected error returns before the device is constructed, so made and
            // live_interfaces do not count the attempt.
            if (auto e = self->enter("lib", "create_interface", name)) return wg::fail(*e);
            return std::make_unique<FakeInterface>(self, name);
        },
        [self]() -> wg::WgResult<std::unique_ptr<wg::RouteManager>> {
            if (auto e = self->enter("lib", "create_route_manager", "")) return wg::fail(*e);
            return std::make_unique<FakeRouteManager>(self);
        },
        [self]() -> wg::WgResult<std::unique_ptr<wg::DnsMonitor>> {
            if (auto e = self->enter("lib", "create_dns_monitor", "")) return wg::fail(*e);
            return std::make_unique<FakeDnsMonitor>(self);
        },
    };
}

}  // namespace apitest
