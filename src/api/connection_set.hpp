#pragma once
// The server's open connections: admission at the limit, closing them at shutdown, and knowing when
// the server has stopped. Shared with the stop timers, so they never need the server itself.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "api/connection.hpp"

namespace api {

class ConnectionSet {
public:
    explicit ConnectionSet(std::size_t limit) : limit_(limit) {}

    // Set once a stop begins: sessions take no further request and keep no connection alive.
    std::atomic<bool> stopping{false};

    // Adds `conn`. At the limit the connection idle longest makes room, so that idle keep-alive
    // connections cannot lock others out; only busy ones make a newcomer wait. False: refused.
    bool admit(const std::shared_ptr<Connection>& conn);
    // At the end of a session.
    void remove(const std::shared_ptr<Connection>& conn);
    // Closes every connection by force, or only those between requests.
    void close_all(bool between_requests_only);

    void accepting_started();
    void accepting_ended();
    // The stop is over, whatever is still open.
    void finish();
    // Until the stop is over.
    void wait_stopped();
    // Until every session and the accept loop have ended.
    void wait_empty();
    // Lets go of every connection. Once the I/O contexts have stopped, sessions that never ended
    // still hold theirs, and each goes with its own context; held here, one could outlive it.
    void release_all();

private:
    // Under the lock: the stop is over once nothing is left and nothing more comes.
    void check_done();

    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool accepting_ = false;
    bool stopped_ = false;
    std::unordered_set<std::shared_ptr<Connection>> open_;
    std::unordered_set<std::shared_ptr<Connection>> leaving_;  // taken to make room, session not ended yet
};

}  // namespace api
