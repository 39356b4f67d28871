#include "api/runtime.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

namespace api {
namespace {

unsigned logical_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(std::function<void()> job) {
    std::function<void()> refused;  // destroyed after the lock: what a job holds may post work
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    // Jobs may block for long: each needs a thread of its own. The one idle the shortest time
    // takes it, so a steady trickle of requests keeps running on one warm thread.
    if (!idle_.empty()) {
        Idle* idle = idle_.back();
        idle_.pop_back();
        idle->job = std::move(job);
        // Under the lock: the condition lives on the idle thread's stack, and a thread that wakes
        // by itself may run the job and end (at shutdown) as soon as the lock is free.
        idle->cv.notify_one();
        return true;
    }
    jobs_.push_back(std::move(job));
    if (threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { worker(); });
        } catch (const std::system_error& e) {
            // The job waits for a busy thread, if there is one.
            spdlog::error("No new thread for blocking work: {}", e.what());
            if (threads_.empty()) {
                refused = std::move(jobs_.back());
                jobs_.pop_back();
                return false;
            }
        }
    }
    return true;
}

void BlockingPool::worker() {
    Idle self;
    std::unique_lock lock(mutex_);
    for (;;) {
        std::function<void()> job;
        if (!jobs_.empty()) {
            job = std::move(jobs_.front());
            jobs_.pop_front();
        } else if (stopping_) {
            return;
        } else {
            idle_.push_back(&self);
            self.cv.wait(lock, [&] { return self.job || stopping_; });
            if (!self.job) {
                // Stopping: out of the idle list, so nothing is handed to a thread that is gone.
                std::erase(idle_, &self);
                return;
            }
            job = std::move(self.job);
            self.job = nullptr;
        }
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("Blocking task failed: {}", e.what());
        } catch (...) {
            spdlog::error("Blocking task failed");
        }
        job = nullptr;  // what the job holds goes before the pool lock is taken again
        lock.lock();
    }
}

void BlockingPool::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        for (Idle* i : idle_) i->cv.notify_one();
    }
    // Destroyed outside the lock: what a job holds may post work of its own.
}

void BlockingPool::shutdown() {
    close();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

bool BlockingPool::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

Limiter::Limiter(BlockingPool& pool, std::size_t limit) : pool_(pool), limit_(std::max<std::size_t>(1, limit)) {}

// A taken place, on its way to a pool thread. The pool may drop it unrun (it closed before a
// thread was free, or refused it): then it gives the place back and drops the jobs behind it, which
// nothing else would start.
struct Limiter::Place {
    Limiter& limiter;
    std::optional<Job> job;
    ~Place() {
        if (job) limiter.drop(std::move(*job));
    }
    void run() {
        Job j = std::move(*job);
        job.reset();
        limiter.run(std::move(j));
    }
};

bool Limiter::post(std::function<void()> limited, std::function<void()> after) {
    if (pool_.stopping()) return false;
    std::unique_lock lock(mutex_);
    if (running_ >= limit_) {
        // Taken by the next job to give its place back.
        waiting_.push_back({std::move(limited), std::move(after)});
        return true;
    }
    ++running_;
    lock.unlock();
    auto place = std::make_shared<Place>(*this, Job{std::move(limited), std::move(after)});
    return pool_.post([place = std::move(place)] { place->run(); });
}

std::size_t Limiter::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void Limiter::drop(Job /*unrun*/) {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = take_waiting();
        --running_;
    }
    // Destroyed here, outside the lock: a job learns it was dropped by its destruction.
}

void Limiter::run(Job job) {
    for (;;) {
        // Shutting down: what has not started does not start.
        if (pool_.stopping()) return drop(std::move(job));
        try {
            job.limited();
        } catch (...) {
            spdlog::error("Limited task failed");
        }
        if (pool_.stopping()) return drop(std::move(job));
        std::optional<Job> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --running_;
            } else {
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
        }
        // Nobody waits: the second part follows here, on a warm thread. Others wait: this thread
        // keeps the place and goes on with the next first part, and the second part moves to
        // another thread, so the limited work never pauses for a thread to wake. A pool that
        // takes no work because it is shutting down drops the second part.
        auto after = std::move(job.after);
        if (next && after && (pool_.post(after) || pool_.stopping())) after = nullptr;
        if (after) {
            try {
                after();
            } catch (...) {
                spdlog::error("Task after a limited one failed");
            }
        }
        if (!next) return;
        job = std::move(*next);
    }
}

Runtime::Runtime(unsigned io_threads, ThreadStarter start_thread) : verification_(blocking_, logical_processors()) {
    if (io_threads == 0) io_threads = logical_processors();
    if (!start_thread) start_thread = [](std::function<void()> f) { return std::thread(std::move(f)); };
    contexts_.reserve(io_threads);
    for (unsigned i = 0; i < io_threads; ++i) {
        auto c = std::make_unique<Context>();
        // One thread runs each context.
        c->io = std::make_unique<boost::asio::io_context>(1);
        c->guard.emplace(boost::asio::make_work_guard(*c->io));
        try {
            c->thread = start_thread([io = c->io.get()] {
            // A handler that escapes with an exception must not take the thread down.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    spdlog::error("I/O thread caught: {}", e.what());
                } catch (...) {
                    spdlog::error("I/O thread caught an unknown exception");
                }
            }
            });
        } catch (...) {
            // Threads already running must be joined before they are destroyed.
            shutdown();
            throw;
        }
        contexts_.push_back(std::move(c));
    }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::next_io() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
}

void Runtime::shutdown() {
    stopped_ = true;
    for (auto& c : contexts_) {
        c->guard.reset();
        c->io->stop();
    }
    for (auto& c : contexts_)
        if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id()) c->thread.join();
    // Handlers may still wait for DNS jobs: their pool goes first.
    blocking_.shutdown();
    dns_.shutdown();
}

}  // namespace api
