#pragma once
// The asynchronous runtime: one I/O context per I/O thread (one thread per logical processor), a
// pool for blocking work that grows on demand up to a fixed number of threads, a second such pool
// for the DNS monitor, and a limit on how many API-key verifications run at once.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace api {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // False when the pool is shutting down, or has no thread and cannot start one; the job is
    // then dropped unrun.
    bool post(std::function<void()> job);
    // Takes no more work and drops the jobs that have not started (a job learns of it by its
    // destruction); running jobs go on.
    void close();
    // Closes, waits for the running jobs and joins every thread.
    void shutdown();
    bool stopping();

private:
    // An idle thread waits on its own condition for a job handed to it.
    struct Idle {
        std::condition_variable cv;
        std::function<void()> job;
    };
    void worker();

    std::size_t max_threads_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;  // only while no thread is idle
    std::vector<Idle*> idle_;                 // the most recently idle last: its caches are warm
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// Runs jobs on a pool's threads with at most `limit` of their first parts at once; the others wait
// in order, holding no thread. A job's second part runs outside the limit: on the same thread
// when no job waits, so work that follows a limited step needs no second thread, and on another
// thread when jobs wait, so the limited work goes on without a pause.
class Limiter {
public:
    Limiter(BlockingPool& pool, std::size_t limit);
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // False when the pool is shutting down; the job is then dropped unrun. Once the pool shuts
    // down, jobs still waiting for a place, and second parts not yet started, are dropped unrun.
    bool post(std::function<void()> limited, std::function<void()> after = {});
    // Jobs waiting for a place.
    std::size_t waiting();

private:
    struct Job {
        std::function<void()> limited;
        std::function<void()> after;
    };
    struct Place;
    void run(Job job);
    // Gives up the place of `job` at shutdown, dropping it and every waiting job.
    void drop(Job job);
    // Under the lock: every waiting job, to be dropped once the lock is released.
    std::deque<Job> take_waiting() { return std::exchange(waiting_, {}); }

    BlockingPool& pool_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::deque<Job> waiting_;
    std::size_t running_ = 0;
};

class Runtime {
public:
    static constexpr std::size_t kMaxBlockingThreads = 512;

    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // io_threads == 0: one per logical processor. `start_thread` starts the I/O threads (tests
    // make it fail); when one cannot start, the ones started are stopped and joined and the
    // constructor throws.
    explicit Runtime(unsigned io_threads = 0, ThreadStarter start_thread = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Each I/O thread runs its own context; whatever lives on one context is touched by one
    // thread only, so it needs no strand and no lock.
    boost::asio::io_context& io(std::size_t i = 0) { return *contexts_[i]->io; }
    // The context for the next connection, in turn.
    boost::asio::io_context& next_io();
    unsigned workers() const { return static_cast<unsigned>(contexts_.size()); }
    bool stopped() const { return stopped_.load(); }

    // Request handlers that may wait: tunnel calls, locks held across them, child processes.
    BlockingPool& blocking() { return blocking_; }
    // The DNS monitor's jobs, apart from the handlers that wait for them.
    BlockingPool& dns() { return dns_; }
    // Argon2 verification, on the blocking pool's threads: one at a time per logical processor
    // bounds its memory to cores x m.
    Limiter& verification() { return verification_; }

    // Stops the I/O contexts, joins their threads and the pools. Idempotent.
    void shutdown();

private:
    struct Context {
        std::unique_ptr<boost::asio::io_context> io;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    BlockingPool blocking_{kMaxBlockingThreads};
    BlockingPool dns_{kMaxBlockingThreads};
    Limiter verification_;
};

}  // namespace api
