/*
 * Numbers each published event, renders it once, and shares that one text among the history and
 * the queues of the live streams. publish() holds the broker's lock while it offers the event to
 * each stream, which takes its own lock inside, so the order is broker first, then stream. Wakers
 * run after both are released; the reader then empties its queue with take(). The broker holds
 * streams only weakly, so a stream lives as long as its connection keeps it.
 */
#include "api/events/broker.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

namespace api::events {

std::optional<EventId> parse_event_id(std::string_view text) {
    // The last dash splits the id, so a run may hold dashes itself: "a-b-7" gives run "a-b" and
    // number 7. The run is a view into the caller's text and must not outlive it.
    const auto dash = text.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return std::nullopt;
    EventId id{text.substr(0, dash), 0};
    const char* first = text.data() + dash + 1;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, id.seq);
    // Trailing characters, as in "7x", and numbers too large for 64 bits are refused.
    if (ec != std::errc() || end != last) return std::nullopt;
    return id;
}

void Stream::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void Stream::ring() {
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the waker runs without the lock and may itself call into the stream.
        waker = waker_;
    }
    if (waker) waker();
}

bool Stream::offer(const EventPtr& event, const Limits& limits) {
    std::lock_guard lock(mutex_);
    if (cut_ || ended_) return false;
    if (queue_.size() >= limits.queue_events || bytes_ + event->text.size() > limits.queue_bytes) {
        // Too far behind: what it holds goes, and its connection is closed; it comes back with
        // its last id and gets what it missed from the kept events.
        cut_ = true;
        queue_.clear();
        bytes_ = 0;
        return true;
    }
    queue_.push_back(event);
    bytes_ += event->text.size();
    // One wake covers every event queued until the next take(), so a burst rings once.
    if (woken_) return false;
    woken_ = true;
    return true;
}

Stream::Batch Stream::take() {
    std::lock_guard lock(mutex_);
    Batch b;
    b.text = std::move(first_);
    first_.clear();
    std::size_t size = b.text.size();
    for (const auto& e : queue_) size += e->text.size();
    b.text.reserve(size);
    for (const auto& e : queue_) b.text += e->text;
    queue_.clear();
    bytes_ = 0;
    b.cut = cut_;
    // A cut stream counts as ended too, so a reader can stop on `ended` alone.
    b.ended = ended_ || cut_;
    woken_ = false;
    return b;
}

bool Stream::cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
}

std::shared_ptr<Broker> Broker::make(Limits limits, std::string run) {
    if (run.empty()) {
        std::random_device rd;
        const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
        run = buf;
    }
    return std::shared_ptr<Broker>(new Broker(limits, std::move(run)));
}

std::string Broker::render(std::uint64_t seq, std::string_view type, std::string_view data) const {
    std::string text;
    text.reserve(run_.size() + type.size() + data.size() + 48);
    text += "id: ";
    text += run_;
    text += '-';
    text += std::to_string(seq);
    text += "\nevent: ";
    text += type;
    text += "\ndata: ";
    text += data;
    text += "\n\n";
    return text;
}

void Broker::publish(std::string_view type, std::string_view data) {
    std::vector<std::shared_ptr<Stream>> wake;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        auto event = std::make_shared<Event>();
        event->seq = ++seq_;
        event->text = render(event->seq, type, data);
        kept_.push_back(event);
        if (kept_.size() > limits_.keep) kept_.pop_front();
        // Streams whose connections have let go are dropped here and in open(): a stream's own
        // end cannot take this lock, since the last hold of it may be the one just below.
        std::erase_if(streams_, [](const auto& s) { return s.expired(); });
        for (const auto& weak : streams_)
            if (auto s = weak.lock(); s && s->offer(event, limits_)) wake.push_back(std::move(s));
    }
    for (auto& s : wake) s->ring();
}

std::variant<std::shared_ptr<Stream>, Broker::Refusal> Broker::open(std::optional<std::string_view> last_event_id) {
    std::lock_guard lock(mutex_);
    if (stopped_) return Refusal::Stopping;
    std::erase_if(streams_, [](const auto& s) { return s.expired(); });
    if (streams_.size() >= limits_.streams) return Refusal::TooMany;
    auto stream = std::shared_ptr<Stream>(new Stream);
    if (last_event_id) {
        const auto id = parse_event_id(*last_event_id);
        // Every event after the id must still be kept, and the id must be one this run gave.
        const bool honoured = id && id->run == run_ && id->seq <= seq_ &&
                              (kept_.empty() ? id->seq == seq_ : kept_.front()->seq <= id->seq + 1);
        if (honoured) {
            for (const auto& e : kept_)
                if (e->seq > id->seq) stream->offer(e, limits_);
            // The replay marked a wake as pending though no waker was set yet; left so, later
            // events would not ring until a take().
            stream->woken_ = false;
        } else {
            // Carries the current number, so a client returning with this id gets what follows it.
            stream->first_ = render(seq_, "resync", "{}");
        }
    }
    streams_.push_back(stream);
    return stream;
}

void Broker::stop() {
    std::vector<std::shared_ptr<Stream>> wake;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        auto event = std::make_shared<Event>();
        event->seq = ++seq_;
        event->text = render(event->seq, "shutdown", "{}");
        kept_.push_back(event);
        stopped_ = true;
        for (const auto& weak : streams_) {
            auto s = weak.lock();
            if (!s) continue;
            s->offer(event, limits_);
            {
                // Set after the offer, because an ended stream takes no more events.
                std::lock_guard sl(s->mutex_);
                s->ended_ = true;
            }
            // Woken whatever offer() returned, since the end itself is news.
            wake.push_back(std::move(s));
        }
    }
    for (auto& s : wake) s->ring();
}

std::size_t Broker::open_streams() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return !s.expired(); }));
}

}  // namespace api::events
