#pragma once
// Runs a function on a pool and resumes the awaiting coroutine on its own I/O context with the
// result, so the I/O thread serves other connections meanwhile.
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/runtime.hpp"

namespace api {

using IoExecutor = boost::asio::io_context::executor_type;
template <class T>
using Task = boost::asio::awaitable<T, IoExecutor>;
inline constexpr boost::asio::use_awaitable_t<IoExecutor> use_task{};

// Nothing when the pool refused the job because it is shutting down, or when `f` threw.
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> offload(BlockingPool& pool, F f) {
    using R = std::optional<std::invoke_result_t<F&>>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<IoExecutor>&, void(R)>(
        [&pool](auto handler, F fn) {
            using Handler = decltype(handler);
            // The pool's jobs must be copyable; the handler is not.
            struct Job {
                Handler handler;
                boost::asio::executor_work_guard<IoExecutor> work;
                F fn;
            };
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            auto job = std::make_shared<Job>(Job{std::move(handler), std::move(work), std::move(fn)});
            const bool queued = pool.post([job] {
                R result;
                try {
                    result.emplace(job->fn());
                } catch (...) {
                    // The request still resumes; it answers as for a refused job.
                }
                auto executor = job->work.get_executor();
                boost::asio::post(executor, [job, result = std::move(result)]() mutable {
                    job->work.reset();
                    std::move(job->handler)(std::move(result));
                });
            });
            if (!queued) {
                auto executor = job->work.get_executor();
                boost::asio::post(executor, [job]() mutable {
                    job->work.reset();
                    std::move(job->handler)(R{});
                });
            }
        },
        use_task, std::move(f));
}

}  // namespace api
