/*
 * Compares each peer's latest handshake with the one seen before and publishes a `peer_state`
 * event where the session became active, was renewed or expired. A thread wakes at a fixed
 * interval and posts a round to the blocking pool, but only while a stream is open and no earlier
 * round is pending. Thread and posted rounds share one Core through shared pointers; its mutex
 * guards the two flags, while `seen` belongs to the round that is running.
 */
#include "api/v1/handshakes.hpp"

#include <nlohmann/json.hpp>

#include "metrics/prometheus_store.hpp"

namespace api::v1::handshakes {

namespace {

// The defaults also stand for a peer not seen before: an active session is then told at once, an
// expired one is not.
struct Seen {
    std::uint64_t handshake = 0;
    bool active = false;
};

}  // namespace

struct HandshakeWatch::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<types::InterfaceStore> interfaces;
    std::shared_ptr<api::events::Broker> broker;
    BlockingPool& pool;
    std::chrono::milliseconds every;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool reading = false;  // a round is on the pool
    // interface -> peer -> what the last read showed; touched by one round at a time.
    std::unordered_map<std::string, std::unordered_map<std::string, Seen>> seen;

    Core(std::shared_ptr<types::InterfaceStore> i, std::shared_ptr<api::events::Broker> b, BlockingPool& p,
         std::chrono::milliseconds e)
        : interfaces(std::move(i)), broker(std::move(b)), pool(p), every(e) {}

    void round() {
        const auto now = metrics::unix_seconds_now();
        std::unordered_map<std::string, std::unordered_map<std::string, Seen>> next;
        for (const auto& rec : interfaces->records()) {
            std::unique_lock lock(rec->mutex);
            const std::string& name = rec->description.name;
            if (rec->removed || !rec->tunnel) continue;
            auto status = rec->tunnel->get_peer_status();
            if (!status) {
                // Unread: what was seen stays, and nothing is told.
                if (auto it = seen.find(name); it != seen.end()) next[name] = std::move(it->second);
                continue;
            }
            auto& before = seen[name];
            auto& after = next[name];
            for (const auto& p : *status) {
                const Seen now_seen{p.last_handshake, metrics::handshake_active(p.last_handshake, now)};
                after[p.pubkey] = now_seen;
                const auto it = before.find(p.pubkey);
                const Seen was = it == before.end() ? Seen{} : it->second;
                if (p.last_handshake == 0) continue;  // never shook hands: nothing to tell
                // With handshake 100 seen as active, a read of 220 is told as active again; an
                // unchanged 100 is told once, when it expires, and not after that.
                const bool changed = now_seen.active != was.active || (now_seen.active && p.last_handshake != was.handshake);
                if (!changed) continue;
                nlohmann::ordered_json data{{"interface", name},
                                            {"pubkey", p.pubkey},
                                            {"state", now_seen.active ? "active" : "expired"},
                                            {"last_handshake", p.last_handshake},
                                            {"endpoint", p.endpoint ? nlohmann::ordered_json(*p.endpoint)
                                                                    : nlohmann::ordered_json(nullptr)}};
                broker->publish("peer_state", data.dump());
            }
        }
        seen = std::move(next);
    }

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            cv.wait_for(lock, every);
            if (stopping) break;
            if (reading || broker->open_streams() == 0) continue;
            reading = true;
            // The posted round takes this mutex to clear `reading`, so it is not held while
            // posting.
            lock.unlock();
            const bool posted = pool.post([self = shared_from_this()] {
                self->round();
                std::lock_guard l(self->mutex);
                self->reading = false;
            });
            lock.lock();
            // No round will run to clear the flag, and leaving it set would end all later rounds.
            if (!posted) reading = false;
        }
    }
};

HandshakeWatch::HandshakeWatch(std::shared_ptr<types::InterfaceStore> interfaces,
                               std::shared_ptr<api::events::Broker> broker, BlockingPool& pool,
                               std::chrono::milliseconds every)
    : core_(std::make_shared<Core>(std::move(interfaces), std::move(broker), pool, every)) {
    thread_ = std::thread([core = core_] { core->run(); });
}

HandshakeWatch::~HandshakeWatch() {
    {
        std::lock_guard lock(core_->mutex);
        // Set under the mutex, so the thread cannot check the flag, miss the notification and then
        // sleep out a full interval. Only the thread is joined; a round still on the pool keeps
        // Core alive through its own pointer.
        core_->stopping = true;
    }
    core_->cv.notify_all();
    thread_.join();
}

}  // namespace api::v1::handshakes
