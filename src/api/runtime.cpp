#include "api/runtime.hpp"

#include <spdlog/spdlog.h>

namespace api {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { worker(); });
    } else {
        lock.unlock();
        cv_.notify_one();
    }
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping and drained
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            spdlog::error("Blocking task failed: {}", e.what());
        } catch (...) {
            spdlog::error("Blocking task failed");
        }
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

Runtime::Runtime(unsigned workers) : guard_(boost::asio::make_work_guard(io_)) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        threads_.emplace_back([this] {
            // A handler that escapes with an exception must not take the worker down.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    spdlog::error("Worker caught: {}", e.what());
                } catch (...) {
                    spdlog::error("Worker caught an unknown exception");
                }
            }
        });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
    blocking_.shutdown();
}

}  // namespace api
