#pragma once
// At most one log line per period for an event that can repeat many times a second; the line
// carries how many events it stands for, so nothing goes uncounted.
#include <chrono>
#include <cstdint>
#include <optional>

namespace api {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    // One more event. The count to log now (this event and any held back), or nothing when a
    // line went out less than a period ago: then call flush() at due().
    std::optional<std::uint64_t> note(Clock::time_point now) {
        ++held_;
        return flush(now);
    }
    // The count held back, once a period has passed since the last line.
    std::optional<std::uint64_t> flush(Clock::time_point now) {
        if (held_ == 0 || (last_ && now - *last_ < period_)) return std::nullopt;
        last_ = now;
        const auto n = held_;
        held_ = 0;
        return n;
    }
    // Whatever is held back, regardless of the period (when the server stops).
    std::optional<std::uint64_t> drain() {
        if (held_ == 0) return std::nullopt;
        const auto n = held_;
        held_ = 0;
        return n;
    }
    Clock::time_point due() const { return last_ ? *last_ + period_ : Clock::time_point{}; }
    bool holding() const { return held_ > 0; }

private:
    Clock::duration period_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_ = 0;
};

}  // namespace api
