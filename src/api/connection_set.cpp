/*
 * Tracks connections under one mutex in two sets: those that count against the limit, and those
 * evicted to make room whose sessions still run. A connection enters through admit() and goes
 * through remove() at its session's end, while the accept loop reports its own start and end. Both
 * remove() and accepting_ended() recheck whether a stop is complete and wake the waiters.
 */
#include "api/connection_set.hpp"

#include <limits>
#include <vector>

namespace api {

bool ConnectionSet::admit(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex_);
    while (open_.size() >= limit_) {
        std::shared_ptr<Connection> idlest;
        std::int64_t since = std::numeric_limits<std::int64_t>::max();
        for (const auto& c : open_) {
            const auto t = c->idle_since();
            // A time of zero or less never qualifies; if every connection reports one, there is no
            // candidate and the newcomer is refused.
            if (t > 0 && t < since) {
                idlest = c;
                since = t;
            }
        }
        if (!idlest) return false;
        // Fails when its next request began meanwhile; then look again. (Bytes still in flight
        // when it is taken are lost with it, as on any server.)
        if (idlest->evict_if_idle_since(since)) {
            // Frees the slot at once, while wait_empty() still waits for the evicted session.
            open_.erase(idlest);
            leaving_.insert(idlest);
        }
    }
    open_.insert(conn);
    return true;
}

void ConnectionSet::remove(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex_);
    if (!open_.erase(conn)) leaving_.erase(conn);
    check_done();
}

void ConnectionSet::close_all(bool between_requests_only) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard lock(mutex_);
        conns.assign(open_.begin(), open_.end());
    }
    // Runs on a copy without the lock, so a close that leads to remove() cannot deadlock on the
    // mutex.
    for (auto& c : conns) c->close_by_force(between_requests_only);
}

void ConnectionSet::accepting_started() {
    std::lock_guard lock(mutex_);
    accepting_ = true;
    stopped_ = false;
}

void ConnectionSet::accepting_ended() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    check_done();
}

void ConnectionSet::check_done() {
    if (stopping && open_.empty() && leaving_.empty() && !accepting_) stopped_ = true;
    cv_.notify_all();  // for `wait_empty` as well
}

void ConnectionSet::finish() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
}

void ConnectionSet::wait_stopped() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stopped_; });
}

void ConnectionSet::release_all() {
    std::unordered_set<std::shared_ptr<Connection>> open, leaving;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that connections released here are destroyed after the lock is gone.
        open.swap(open_);
        leaving.swap(leaving_);
    }
}

void ConnectionSet::wait_empty() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_.empty() && leaving_.empty() && !accepting_; });
}

}  // namespace api
