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

// Resumes the awaiting coroutine exactly once: with a result, or with nothing when every pool job
// that held it was dropped unrun (a pool that shuts down drops what has not started), so a
// request never waits for work that will not come.
template <class Job, class R>
class Resumer {
public:
    explicit Resumer(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    ~Resumer() {
        if (!job_) return;
        try {
            resume(job_, R{});
        } catch (...) {
            // Out of memory for the post: the work guard ends with the job, the runtime's stop
            // reclaims the coroutine.
        }
    }
    Resumer(const Resumer&) = delete;
    Resumer& operator=(const Resumer&) = delete;

    void operator()(R result) {
        if (auto job = std::exchange(job_, nullptr)) resume(job, std::move(result));
    }
    // Until resumed.
    const std::shared_ptr<Job>& job() const { return job_; }

private:
    std::shared_ptr<Job> job_;
};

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
            auto resumer = std::make_shared<detail::Resumer<typename decltype(job)::element_type, R>>(job);
            job.reset();
            const bool queued = pool.post([resumer] {
                R result;
                try {
                    result.emplace(std::get<0>(resumer->job()->fns)());
                } catch (...) {
                    // The request still resumes; it answers as for a refused job.
                }
                (*resumer)(std::move(result));
            });
            if (!queued) (*resumer)(R{});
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
            auto resumer =
                std::make_shared<detail::Resumer<typename decltype(job)::element_type, std::optional<R>>>(job);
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
                [job, step, resumer] {
                    if (step->failed) return (*resumer)(std::nullopt);
                    if (step->early) return (*resumer)(std::move(step->early));
                    std::optional<R> result;
                    try {
                        result.emplace(std::get<1>(job->fns)());
                    } catch (...) {
                    }
                    (*resumer)(std::move(result));
                });
            if (!queued) (*resumer)(std::nullopt);
        },
        use_task, std::move(first), std::move(then));
}

}  // namespace api
