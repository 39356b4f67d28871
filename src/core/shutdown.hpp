#pragma once
// The bounded channel through which a service host asks the API server to stop.
#include <condition_variable>
#include <memory>
#include <mutex>

namespace core {

class ShutdownChannel {
public:
    void send() { notify(); }
    void close() { notify(); }
    // Blocks until a message arrives or the channel is closed.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
    }

private:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

using ShutdownReceiver = std::shared_ptr<ShutdownChannel>;

}  // namespace core
