#pragma once
// The daemon's event stream: changes are published here once, in order, and every open stream
// takes them from its own bounded queue. The last events are kept so that a client that comes
// back with the id of the last one it read gets what it missed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace api::events {

struct Limits {
    std::size_t keep = 4096;               // events kept for clients that come back
    std::size_t streams = 32;              // open at once
    std::size_t queue_events = 4096;       // a stream further behind than this is cut off
    std::size_t queue_bytes = 4u << 20;
};

// One event as it goes out: "id: <run>-<seq>\nevent: <type>\ndata: <json>\n\n".
struct Event {
    std::uint64_t seq = 0;
    std::string text;
};
using EventPtr = std::shared_ptr<const Event>;

struct EventId {
    std::string_view run;
    std::uint64_t seq = 0;
};
// "<run>-<seq>", as the stream writes ids; nullopt for anything else.
std::optional<EventId> parse_event_id(std::string_view text);

class Broker;

// One open stream. Its events are taken by the connection's own thread, which is woken through
// the waker it sets: called from a publishing thread when the stream has something new, so it
// must not wait.
class Stream {
public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    struct Batch {
        std::string text;   // the events' texts, in order
        bool ended = false; // nothing more will come: the daemon stops, or the stream was cut off
        bool cut = false;   // it fell too far behind
    };
    Batch take();
    bool cut() const;
    void set_waker(std::function<void()> waker);

private:
    friend class Broker;
    Stream() = default;
    // Under the broker's lock; whether the stream is to be woken.
    bool offer(const EventPtr& event, const Limits& limits);
    void ring();

    mutable std::mutex mutex_;
    std::function<void()> waker_;
    std::deque<EventPtr> queue_;
    std::string first_;      // a resync told before the queue
    std::size_t bytes_ = 0;
    bool cut_ = false;
    bool ended_ = false;
    bool woken_ = false;     // a wake is on its way and not yet answered by take()
};

class Broker {
public:
    // `run` names this start of the daemon in every id; made at random when empty.
    static std::shared_ptr<Broker> make(Limits limits = {}, std::string run = {});

    // Publishes an event of `type` with `data`, a compact JSON object. Thread-safe; events are
    // numbered in the order of their calls.
    void publish(std::string_view type, std::string_view data);

    enum class Refusal { TooMany, Stopping };
    // A new stream. After `last_event_id`, when given: every later kept event, or a `resync`
    // first when the id is of another run, too old or unknown.
    std::variant<std::shared_ptr<Stream>, Refusal> open(std::optional<std::string_view> last_event_id);
    // The daemon stops: `shutdown` goes to every stream, which then ends; no stream opens after.
    void stop();

    const std::string& run() const { return run_; }
    std::size_t open_streams() const;

private:
    Broker(Limits limits, std::string run) : limits_(limits), run_(std::move(run)) {}
    std::string render(std::uint64_t seq, std::string_view type, std::string_view data) const;

    Limits limits_;
    std::string run_;
    mutable std::mutex mutex_;
    std::uint64_t seq_ = 0;
    std::deque<EventPtr> kept_;
    std::vector<std::weak_ptr<Stream>> streams_;
    bool stopped_ = false;
};

}  // namespace api::events
