#pragma once
// The asynchronous runtime: one I/O context served by one thread per logical processor, and a
// pool for blocking work that grows on demand up to a fixed number of threads.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace api {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);
    // Finishes queued jobs and joins every thread.
    void shutdown();

private:
    void worker();

    std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    static constexpr std::size_t kMaxBlockingThreads = 512;

    // workers == 0: one per logical processor.
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    BlockingPool& blocking() { return blocking_; }
    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    // Stops the I/O context, joins its threads and the blocking pool. Idempotent.
    void shutdown();

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    BlockingPool blocking_{kMaxBlockingThreads};
    std::vector<std::thread> threads_;
};

}  // namespace api
