#pragma once
// The bounded channel through which a service host asks the API server to stop. Messages are
// empty: one means "stop". Either end can close it; a closed channel wakes everyone waiting.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace core {

class ShutdownChannel {
public:
    static constexpr std::size_t kDefaultCapacity = 5;

    explicit ShutdownChannel(std::size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}

    // Sending end. Queues one message, waiting while the queue is full. False when the
    // receiving end has closed (or the sending end already gave up): nobody would read it.
    bool send() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return receiver_closed_ || sender_closed_ || queued_ < capacity_; });
        if (receiver_closed_ || sender_closed_) return false;
        ++queued_;
        ready_.notify_one();
        return true;
    }

    // The sending end gives up; the receiver still takes what is queued, then sees it closed.
    void close_sending() {
        {
            std::lock_guard lock(mutex_);
            sender_closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }

    // Receiving end. Blocks until a message arrives (true, the message is taken) or the channel
    // is closed with nothing queued (false).
    bool wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return queued_ > 0 || sender_closed_ || receiver_closed_; });
        if (queued_ == 0 || receiver_closed_) return false;
        --queued_;
        room_.notify_one();
        return true;
    }

    // The receiving end stops listening: a waiting receive returns, blocked and later sends fail.
    void close() {
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            queued_ = 0;
        }
        ready_.notify_all();
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    const std::size_t capacity_;
    std::size_t queued_ = 0;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

using ShutdownReceiver = std::shared_ptr<ShutdownChannel>;

}  // namespace core
