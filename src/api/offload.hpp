#pragma once
// Runs functions on pools and resumes the awaiting coroutine on its own I/O context with the
// result, so the I/O thread serves other connections meanwhile.
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/runtime.hpp"

namespace api {

using IoExecutor = boost::asio::io_context::executor_type;
template <class T>
using Task = boost::asio::awaitable<T, IoExecutor>;
inline constexpr boost::asio::use_awaitable_t<IoExecutor> use_task{};

namespace detail {

template <class Handler, class... Fs>
struct OffloadJob {
    Handler handler;
    boost::asio::executor_work_guard<IoExecutor> work;
    std::tuple<Fs...> fns;
};

// Hands the result to the awaiting coroutine on its own I/O thread.
template <class Job, class R>
void resume(const std::shared_ptr<Job>& job, R result) {
    auto executor = job->work.get_executor();
    boost::asio::post(executor, [job, result = std::move(result)]() mutable {
        job->work.reset();
        std::move(job->handler)(std::move(result));
    });
}

template <class... Fs, class Handler>
auto make_job(Handler handler, Fs... fns) {
    // The pools' jobs must be copyable; the handler is not, so the job is shared.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    using Job = OffloadJob<Handler, Fs...>;
    return std::make_shared<Job>(Job{std::move(handler), std::move(work), std::tuple<Fs...>(std::move(fns)...)});
}

}  // namespace detail

// Nothing when the pool refused the job because it is shutting down, or when `f` threw. `Pool` is
// a BlockingPool or a Limiter.
template <class Pool, class F>
Task<std::optional<std::invoke_result_t<F&>>> offload(Pool& pool, F f) {
    using R = std::optional<std::invoke_result_t<F&>>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<IoExecutor>&, void(R)>(
        [&pool](auto handler, F fn) {
            auto job = detail::make_job(std::move(handler), std::move(fn));
            const bool queued = pool.post([job] {
                R result;
                try {
                    result.emplace(std::get<0>(job->fns)());
                } catch (...) {
                    // The request still resumes; it answers as for a refused job.
                }
                detail::resume(job, std::move(result));
            });
            if (!queued) detail::resume(job, R{});
        },
        use_task, std::move(f));
}

// `first` runs under the limit; when it gives no early answer, `then` follows on the same thread,
// outside the limit. The coroutine resumes once, with whichever answered: the request passes
// through one pool thread only. Nothing when the pool refused the job or a function threw.
template <class R, class First, class Then>
Task<std::optional<R>> offload_then(Limiter& limiter, First first, Then then) {
    static_assert(std::is_same_v<std::invoke_result_t<First&>, std::optional<R>>);
    static_assert(std::is_same_v<std::invoke_result_t<Then&>, R>);
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<IoExecutor>&,
                                                   void(std::optional<R>)>(
        [&limiter](auto handler, First f1, Then f2) {
            auto job = detail::make_job(std::move(handler), std::move(f1), std::move(f2));
            // What the limited part left for the part after it; that one always resumes the request.
            struct Step {
                std::optional<R> early;
                bool failed = false;
            };
            auto step = std::make_shared<Step>();
            const bool queued = limiter.post(
                [job, step] {
                    try {
                        step->early = std::get<0>(job->fns)();
                    } catch (...) {
                        step->failed = true;
                    }
                },
                [job, step] {
                    if (step->failed) return detail::resume(job, std::optional<R>{});
                    if (step->early) return detail::resume(job, std::move(step->early));
                    std::optional<R> result;
                    try {
                        result.emplace(std::get<1>(job->fns)());
                    } catch (...) {
                    }
                    detail::resume(job, std::move(result));
                });
            if (!queued) detail::resume(job, std::optional<R>{});
        },
        use_task, std::move(first), std::move(then));
}

}  // namespace api
