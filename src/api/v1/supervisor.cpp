/*
 * Heals broken tunnels by building them again from the settings kept in their record. Hints from a
 * tunnel's own announcements, from failed calls and from the timer's sweeps become pool jobs that
 * run `check`; a broken tunnel is taken out of its record and handed to `attempt`, at once or
 * through the `due` queue. `attempt` copies a Plan under the record's lock, builds without it, and
 * takes it again to install the result or to plan a retry. `rebuild_due` stays set along that
 * whole path and keeps a second rebuild from starting. Jobs hold the core and the record weakly,
 * so neither is kept alive by queued work.
 */
#include "api/v1/supervisor.hpp"

#include "api/v1/events.hpp"
#include "metrics/prometheus_store.hpp"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

namespace api::v1::supervision {

using types::InterfaceHandle;
using types::InterfaceRecord;
using Clock = std::chrono::steady_clock;

namespace {

// sodium_memzero is used because the compiler may not drop it, as it may drop a plain memset on a
// string about to be destroyed. The length stays as it was; only the bytes become zero.
void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// Everything a rebuild states again, copied under the record's lock; secrets wiped when it goes.
struct Plan {
    std::string name;
    std::string private_key;
    std::optional<std::uint16_t> listen_port;
    std::vector<wg::WgPeerConfig> peers;
    std::vector<std::string> addresses;
    std::optional<std::vector<std::string>> dns;
    bool up = false;

    // Neither copyable nor movable, so a Plan stays where it was constructed; `attempt` therefore
    // builds it in place with `emplace`.
    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() {
        wipe(private_key);
        for (auto& p : peers)
            if (p.psk) wipe(*p.psk);
    }

    // The caller holds the record's mutex, since nearly everything read here is guarded by it.
    // After that the plan shares nothing with the record and can be used without the lock.
    explicit Plan(const InterfaceRecord& rec)
        : name(rec.description.name),
          private_key(rec.kept.private_key.text()),
          listen_port(rec.description.listen_port),
          addresses(rec.kept.addresses),
          dns(rec.kept.dns),
          up(rec.kept.up) {
        // Room for all peers at once, so the vector does not reallocate while keys are being put
        // into it.
        peers.reserve(rec.peers.size());
        for (const auto& [_, p] : rec.peers)
            peers.push_back(wg::WgPeerConfig{p.config.pubkey, p.config.psk, p.config.endpoint, p.config.allowed_ips,
                                             p.config.keepalive});
    }
};

}  // namespace

// The state shared by the pool jobs, the timer thread and the Supervisor. It has to live in a
// shared_ptr, because the jobs reach it through `weak_from_this`. `mutex` guards `stopping` and
// `due` only. It may be taken while a record's mutex is held, as `check` does through `stopped`,
// so no record may be locked while `mutex` is held.
struct Supervisor::Core : std::enable_shared_from_this<Core> {
    Deps deps;
    HealingSettings settings;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    // Sorted by time, so the first entry is the next one due; a multimap because two rebuilds may
    // fall on the same instant.
    std::multimap<Clock::time_point, std::weak_ptr<InterfaceRecord>> due;  // rebuilds after their pause

    Core(Deps d, HealingSettings s) : deps(std::move(d)), settings(std::move(s)) {
        // `pause_for` subtracts one from the size, which would wrap around for an empty list.
        if (settings.pauses.empty()) settings.pauses.push_back(std::chrono::milliseconds(0));
        // `attempt` compares for equality with a count that is at least 1 by then, so a limit of 0
        // would never be met and the failure never announced.
        if (settings.give_up_after == 0) settings.give_up_after = 1;
    }

    // Takes `mutex`, which is not recursive: never call it with that lock held.
    bool stopped() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Past the end of the list the last pause repeats. With pauses of 0, 5 and 30 seconds, streak
    // 0 gives 0 s, streak 1 gives 5 s, and streak 2 or 9 gives 30 s.
    Clock::duration pause_for(unsigned streak) const {
        return settings.pauses[std::min<std::size_t>(streak, settings.pauses.size() - 1)];
    }

    // On the pool; the job holds the record weakly until it runs, so a deleted interface goes.
    template <class F>
    void post(std::weak_ptr<InterfaceRecord> record, F work) {
        if (!deps.pool) return;
        // Both pointers are locked inside the job and held until `work` returns, so the record
        // cannot vanish halfway; if either is already gone, the job does nothing.
        deps.pool->post([self = weak_from_this(), record = std::move(record), work = std::move(work)] {
            auto core = self.lock();
            auto rec = record.lock();
            if (core && rec) work(*core, rec);
        });
    }

    void post_check(std::weak_ptr<InterfaceRecord> record, std::string hint, bool quiet) {
        post(std::move(record), [hint = std::move(hint), quiet](Core& core, const InterfaceHandle& rec) {
            core.check(rec, hint, quiet);
        });
    }

    // The system's announcements about this tunnel come to a check. The hint holds nothing
    // strongly: it runs on the watcher's thread, where no record may be destroyed.
    void watch(const InterfaceHandle& rec, wg::WgInterface& tunnel) {
        // The callback only queues a job, and the weak pointers are locked on the pool. A late
        // hint from a tunnel already replaced does no harm: `check` looks at whichever tunnel the
        // record holds by then. `pool` is a plain pointer and must outlive the callback.
        tunnel.watch([self = weak_from_this(), record = std::weak_ptr<InterfaceRecord>(rec),
                      pool = deps.pool](const std::string& what) {
            pool->post([self, record, what] {
                auto core = self.lock();
                auto rec = record.lock();
                if (core && rec) core->check(rec, what, false);
            });
        });
    }

    // Decides what a hint is worth by asking the tunnel itself. A whole tunnel ends the matter, a
    // found one is only reported, and a created one is taken out of the record and rebuilt.
    void check(const InterfaceHandle& rec, const std::string& hint, bool quiet) {
        std::unique_lock lock(rec->mutex, std::defer_lock);
        // Periodic checks skip a tunnel in use: a call that fails brings its own check.
        if (quiet) {
            if (!lock.try_lock()) return;
        } else {
            lock.lock();
        }
        // The interface may have been deleted, or the daemon told to stop, while this job waited
        // for the lock.
        if (rec->removed || stopped()) return;
        auto& sv = rec->supervision;
        // With a rebuild pending there is no tunnel to ask, and going on would start a second
        // chain of attempts.
        if (sv.rebuild_due || !rec->tunnel) return;
        const std::string& name = rec->description.name;
        // Read before `fault` is called below, so the comparisons see the condition from before
        // this check.
        const auto condition = rec->health.snapshot().condition;
        auto whole = rec->tunnel->check();
        if (whole) {
            // A found interface is only reported: once whole again, it is as it was.
            if (condition == health::Condition::Failed && !rec->tunnel->created()) {
                rec->health.rebuilt();
                spdlog::warn("Interface {} works again", name);
                tell(*rec, "restored");
            }
            return;
        }
        const std::string what = whole.error().msg;
        rec->health.fault(what, static_cast<std::int64_t>(metrics::unix_seconds_now()));
        if (!rec->tunnel->created()) {
            // Logged and announced only on the way into Failed; otherwise each sweep over a tunnel
            // that stays broken would report it again.
            if (condition != health::Condition::Failed) {
                spdlog::error("Interface {} is broken: {}. It was there before this daemon opened it, so it is "
                              "reported, not rebuilt",
                              name, what);
                rec->health.gave_up();
                tell(*rec, "failed");
            }
            return;
        }
        spdlog::warn("Interface {} is broken: {}{}; rebuilding it", name, what,
                     hint.empty() || hint == what ? std::string() : " (noticed: " + hint + ")");
        // Set before the lock is released, so that other checks already waiting for it turn back.
        sv.rebuild_due = true;
        sv.cause = what;
        const auto now = Clock::now();
        // The streak starts afresh for a tunnel never rebuilt, or whole for at least
        // `stable_after` since its last rebuild. With 10 minutes, a break after 12 starts with the
        // first pause, while a break after 3 goes on with the longer ones.
        if (sv.rebuilt_at == Clock::time_point{} || now - sv.rebuilt_at >= settings.stable_after) sv.streak = 0;
        // Has to be asked before the tunnel is moved out; the Plan later takes its `up` from here.
        rec->kept.up = rec->tunnel->is_up();
        // From here the record's tunnel is null. The old object is kept aside so that its
        // destruction, which may take time, happens after the unlock.
        std::unique_ptr<wg::WgInterface> broken = std::move(rec->tunnel);
        rec->health.recovering();
        tell(*rec, "lost");
        const auto pause = pause_for(sv.streak);
        // Also needed because `attempt` locks the same mutex again, on this very thread when there
        // is no pause.
        lock.unlock();
        // Its process ends and its link goes, which frees the name and the port for the new one.
        broken.reset();
        if (pause <= Clock::duration::zero())
            attempt(rec);
        else
            schedule(rec, pause);
    }

    // A tunnel event, under the record's lock so an interface's events keep their order.
    void tell(const InterfaceRecord& rec, std::string_view change) {
        // The reason is the last recorded fault, so callers record the fault before they call
        // this. A "restored" event carries no reason.
        const auto h = rec.health.snapshot();
        const std::optional<std::string> reason = change == "restored" ? std::nullopt : h.last_fault;
        events::tunnel_changed(deps.events.get(), rec.description.name, change, reason, h.restarts);
    }

    void schedule(const InterfaceHandle& rec, Clock::duration pause) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            due.emplace(Clock::now() + pause, rec);
        }
        // Wakes the timer, which may be sleeping towards a later time than the new entry's.
        cv.notify_all();
    }

    // One rebuild attempt.
    void attempt(const InterfaceHandle& rec) {
        // Three phases: copy the plan under the record's lock, build with no lock so that nobody
        // waits behind slow tunnel calls, then lock again to install the result or arrange a
        // retry.
        std::optional<Plan> plan;
        {
            std::lock_guard lock(rec->mutex);
            if (rec->removed || stopped()) {
                rec->supervision.rebuild_due = false;
                return;
            }
            plan.emplace(*rec);
            rec->health.rebuilding();
        }
        const auto started = Clock::now();
        std::string failure;
        auto built = build(*plan, failure);
        std::unique_ptr<wg::WgInterface> spare;  // goes after the lock is released
        std::optional<Clock::duration> retry;
        {
            std::lock_guard lock(rec->mutex);
            auto& sv = rec->supervision;
            const std::string& name = rec->description.name;
            // The interface may have been deleted, or a stop requested, during the build. The new
            // tunnel must not be installed then, and is left to `spare`.
            if (rec->removed || stopped()) {
                sv.rebuild_due = false;
                spare = std::move(built);
            } else if (built) {
                // Before the move, since `built` is null after it; the tunnel object itself does
                // not change place.
                watch(rec, *built);
                rec->tunnel = std::move(built);
                sv.rebuild_due = false;
                sv.failed_in_row = 0;
                // A success counts too, so a tunnel that breaks again soon waits longer. With
                // pauses of 0, 5 and 30 s the first break is rebuilt at once, and the next one
                // within `stable_after` waits 5 s.
                ++sv.streak;
                sv.rebuilt_at = Clock::now();
                rec->health.rebuilt();
                tell(*rec, "restored");
                spdlog::warn("Interface {} rebuilt in {} ms with {} peers after: {}", name,
                             std::chrono::duration_cast<std::chrono::milliseconds>(sv.rebuilt_at - started).count(),
                             plan->peers.size(), sv.cause);
                return;
            } else {
                // `rebuild_due` stays true on this branch, which keeps checks away until the next
                // attempt.
                ++sv.failed_in_row;
                ++sv.streak;
                rec->health.fault("rebuild failed: " + failure, static_cast<std::int64_t>(metrics::unix_seconds_now()));
                const auto pause = pause_for(sv.streak);
                retry = pause;
                const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
                // Equality, not "at least", so giving up is announced once per run of failures.
                // With a limit of 3 the third failure logs the error and sends the event; the
                // fourth only warns. Attempts continue either way.
                if (sv.failed_in_row == settings.give_up_after) {
                    rec->health.gave_up();
                    tell(*rec, "failed");
                    spdlog::error("Interface {} failed: {} rebuilds in a row did not work, the last: {}; trying "
                                  "again in {} ms",
                                  name, sv.failed_in_row, failure, wait_ms);
                } else {
                    spdlog::warn("Interface {}: rebuild {} failed: {}; trying again in {} ms", name,
                                 sv.failed_in_row, failure, wait_ms);
                }
            }
        }
        if (retry) schedule(rec, *retry);
    }

    // A new tunnel with everything the client gave the old one; nothing of a failed attempt stays.
    std::unique_ptr<wg::WgInterface> build(const Plan& plan, std::string& failure) {
        auto made = deps.make_tunnel(plan.name);
        if (!made) {
            failure = "creating it: " + made.error().msg;
            return nullptr;
        }
        std::unique_ptr<wg::WgInterface> t = std::move(*made);
        if (auto r = t->configure(wg::WgInterfaceSettings{plan.private_key, plan.listen_port}); !r) {
            failure = "configuring it: " + r.error().msg;
            return nullptr;
        }
        if (!plan.peers.empty())
            if (auto r = t->apply_peer_changes(wg::PeerChanges{plan.peers, {}}); !r) {
                failure = "setting its peers: " + r.error().msg;
                return nullptr;
            }
        // The client's own call may have failed the same way; the tunnel works without them.
        if (!plan.addresses.empty())
            if (auto r = t->set_addresses(plan.addresses); !r)
                spdlog::warn("Interface {}: addresses not all set again: {}", plan.name, r.error().display());
        if (plan.up && !t->up()) {
            failure = "setting it up failed";
            return nullptr;
        }
        // Asked once the slower steps are done, so that a stopping daemon adds no routes or DNS
        // servers for a tunnel about to be dropped.
        if (stopped()) {
            failure = "the daemon is stopping";
            return nullptr;
        }
        // A link that is down holds no routes; the client's own route requests fail the same way.
        std::vector<std::string> routes;
        // The set is copied out and its lock released before the route-manager lock is taken, so
        // the two are not held together here.
        if (plan.up)
            deps.routes->with_existing_routes(plan.name, [&](const auto& set) { routes.assign(set.begin(), set.end()); });
        if (!routes.empty()) {
            auto rm = deps.routes->lock();
            for (const auto& cidr : routes)
                if (auto r = rm->add_route(plan.name, cidr); !r)
                    spdlog::warn("Interface {}: route {} not set again: {}", plan.name, cidr, r.error().display());
        }
        if (plan.dns) {
            // Asked of the new tunnel, because an identifier remembered from the old one might not
            // apply to it.
            const std::string luid = t->get_luid();
            // `run` waits for the job, which is what makes capturing locals by reference valid.
            deps.dns->run([&](wg::DnsMonitor& monitor) {
                if (auto r = monitor.set_dns(luid, *plan.dns); !r)
                    spdlog::warn("Interface {}: DNS servers not set again: {}{}", plan.name, r.error().display(),
                                 r.error().cause ? ": " + *r.error().cause : std::string());
            });
        }
        return t;
    }

    void run_timer() {
        std::unique_lock lock(mutex);
        auto next_sweep = Clock::now() + settings.check_every;
        while (!stopping) {
            auto wake = next_sweep;
            if (!due.empty()) wake = std::min(wake, due.begin()->first);
            // An early or spurious wake is harmless: what is due is worked out from the clock
            // afterwards.
            cv.wait_until(lock, wake);
            if (stopping) break;
            const auto now = Clock::now();
            std::vector<std::weak_ptr<InterfaceRecord>> ready;
            while (!due.empty() && due.begin()->first <= now) {
                ready.push_back(std::move(due.begin()->second));
                due.erase(due.begin());
            }
            const bool sweep = now >= next_sweep;
            // Counted from now rather than from the missed time, so a late wake causes one sweep
            // and not a burst. With a 10 s interval, waking 25 s late still sweeps once.
            if (sweep) next_sweep = now + settings.check_every;
            // Released while jobs are posted and the store is listed, so that `stop` and
            // `schedule` need not wait and no other lock is taken under it.
            lock.unlock();
            for (auto& record : ready)
                post(std::move(record), [](Core& core, const InterfaceHandle& rec) { core.attempt(rec); });
            if (sweep)
                for (const auto& rec : deps.interfaces->records()) post_check(rec, {}, true);
            lock.lock();
        }
    }
};

Supervisor::Supervisor(Deps deps, HealingSettings settings)
    : core_(std::make_shared<Core>(std::move(deps), std::move(settings))) {
    // The thread owns a share of the core, so the core stays alive until `run_timer` returns.
    timer_ = std::thread([core = core_] { core->run_timer(); });
}

// Joining here is required: destroying a joinable std::thread ends the process.
Supervisor::~Supervisor() { stop(); }

void Supervisor::adopt(const InterfaceHandle& record) {
    // No record lock is taken, which is only right because the record is not yet published. A
    // record without a tunnel is left alone.
    if (record->tunnel) core_->watch(record, *record->tunnel);
}

void Supervisor::suspect(const InterfaceHandle& record, std::string hint) {
    // Not quiet, so the check waits for a tunnel in use instead of skipping it.
    core_->post_check(record, std::move(hint), false);
}

void Supervisor::stop() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        // Drops the rebuilds still waiting out their pause; jobs already on the pool see
        // `stopping` and turn back.
        core_->due.clear();
    }
    core_->cv.notify_all();
    // Serialises the join, so a second caller finds the thread no longer joinable. The core's
    // mutex is already free here, as the timer needs it to leave its wait.
    std::lock_guard lock(stop_mutex_);
    if (timer_.joinable()) timer_.join();
}

// Goes by the recorded health alone and does not touch the tunnel. Only Recovering and Failed
// yield a text; when no fault was recorded, "a fault" stands in for it.
std::optional<std::string> unavailable(const InterfaceRecord& record) {
    const auto h = record.health.snapshot();
    const std::string& name = record.description.name;
    const std::string fault = h.last_fault.value_or("a fault");
    switch (h.condition) {
        case health::Condition::Recovering: return "Interface " + name + " is being rebuilt after a fault: " + fault;
        case health::Condition::Failed: return "Interface " + name + " has failed: " + fault;
        case health::Condition::Normal: break;
    }
    return std::nullopt;
}

}  // namespace api::v1::supervision
