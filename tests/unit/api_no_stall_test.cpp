// Requests that wait for slow work (a DNS job, a tunnel being created) must not hold the I/O
// threads: heartbeat and requests on other interfaces are answered while they are still pending.
// Two I/O threads, two slow requests: before the I/O threads stopped waiting, this froze the API.
// Meant to run under ThreadSanitizer as well (scripts/test-tsan).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "api/offload.hpp"

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using namespace std::chrono_literals;

// Generous: a stalled server fails by seconds, a busy machine answers in milliseconds.
constexpr auto kAnswerWithin = 5000ms;

class NoStall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"wg0", "wg1", "wg2"}) ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200);
    }

    std::future<testhttp::Reply> in_background(std::function<testhttp::Reply()> f) {
        return std::async(std::launch::async, std::move(f));
    }

    // One request on a fresh connection, with a short patience.
    std::optional<testhttp::Reply> quick(const std::string& method, const std::string& path,
                                         const std::optional<std::string>& body = std::nullopt) {
        Headers h{{"Authorization", std::string("Bearer ") + kApiKey}};
        if (body) h.emplace_back("Content-Type", "application/json");
        return testhttp::roundtrip(api.port(), testhttp::request(method, "/api/v1" + path, h, body.value_or("")),
                                   kAnswerWithin);
    }

    // Heartbeat, a read and a change on an interface the slow requests do not touch.
    void others_are_answered() {
        auto hb = quick("GET", "/heartbeat");
        ASSERT_TRUE(hb) << "heartbeat stalled";
        EXPECT_EQ(hb->status, 200);
        auto status = quick("GET", "/interface/wg2/status");
        ASSERT_TRUE(status) << "a read on another interface stalled";
        EXPECT_EQ(status->status, 200);
        auto up = quick("PUT", "/interface/wg2/status", R"({"status":"start"})");
        ASSERT_TRUE(up) << "a change on another interface stalled";
        EXPECT_EQ(up->status, 200);
    }

    static bool pending(std::future<testhttp::Reply>& f) { return f.wait_for(0ms) != std::future_status::ready; }

    ApiHarness api{HarnessOptions{2, std::nullopt}};
    FakeWorld& world = api.world();
};

TEST_F(NoStall, DnsRequestsInFlight) {
    world.hold("set_dns");
    auto first = in_background([&] { return api.put("/interface/wg0/dns", {{"dns", {"1.1.1.1"}}}); });
    auto second = in_background([&] { return api.put("/interface/wg1/dns", {{"dns", {"9.9.9.9"}}}); });
    ASSERT_TRUE(world.wait_held("set_dns"));

    others_are_answered();
    EXPECT_TRUE(pending(first) && pending(second)) << "the DNS requests were meant to be still waiting";

    world.release("set_dns");
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(world.calls("dns.set_dns").size(), 2u);
    EXPECT_EQ(world.overlapping_uses(), 0);
}

TEST_F(NoStall, InterfaceCreationsInFlight) {
    world.hold("create_interface");
    auto first = in_background([&] { return api.post("/interface", iface_body("slow0")); });
    auto second = in_background([&] { return api.post("/interface", iface_body("slow1")); });
    ASSERT_TRUE(world.wait_held("create_interface", 10s, 2));

    others_are_answered();
    EXPECT_TRUE(pending(first) && pending(second)) << "the creations were meant to be still waiting";
    // The names being created are claimed meanwhile.
    auto again = quick("POST", "/interface", iface_body("slow0").dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);

    world.release("create_interface");
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(world.live_interfaces(), 5);
}

// A request waiting for an interface's lock, held by a slow call on that interface, waits off
// the I/O threads too.
TEST_F(NoStall, RequestsQueuedOnABusyInterface) {
    world.hold("wg0.set_addresses");
    auto slow = in_background([&] { return api.put("/interface/wg0/ips", {{"ipaddr", {"10.0.0.1/24"}}}); });
    ASSERT_TRUE(world.wait_held("wg0.set_addresses"));
    auto queued = in_background([&] { return api.get("/interface/wg0/status"); });
    auto queued_too = in_background([&] { return api.get("/interface/wg0/traffic"); });
    std::this_thread::sleep_for(200ms);  // let them reach the lock

    others_are_answered();
    EXPECT_TRUE(pending(slow) && pending(queued) && pending(queued_too));

    world.release("wg0.set_addresses");
    EXPECT_EQ(slow.get().status, 200);
    EXPECT_EQ(queued.get().status, 200);
    EXPECT_EQ(queued_too.get().status, 200);
}

// A job that blocks must not hold up one queued behind it, even when an idle thread was there
// to take the first: two jobs posted back to back need two threads.
TEST(BlockingPool, AJobThatBlocksDoesNotHoldUpTheNext) {
    api::BlockingPool pool(8);
    for (int round = 0; round < 20; ++round) {
        std::promise<void> warm;
        pool.post([&warm] { warm.set_value(); });
        warm.get_future().wait();
        std::this_thread::sleep_for(2ms);  // the thread is back to idle

        std::promise<void> release, second_ran;
        auto released = release.get_future().share();
        pool.post([released] { released.wait(); });
        pool.post([&second_ran] { second_ran.set_value(); });
        const bool ran = second_ran.get_future().wait_for(kAnswerWithin) == std::future_status::ready;
        release.set_value();
        ASSERT_TRUE(ran) << "round " << round;
    }
}

// The key check and the handler follow each other on one pool thread and the request resumes
// once: with the first's early answer, or the second's, or with nothing when the pool refused the
// work or a function threw (the server then answers 500).
TEST(OffloadThen, ResumesOnceWithWhicheverAnswered) {
    struct Case {
        const char* what;
        std::optional<int> early;  // what the first answers
        bool first_throws, then_throws, pool_down;
        std::optional<int> expected;
        bool then_runs;
    };
    const Case cases[] = {
        {"early answer", 7, false, false, false, 7, false},
        {"no early answer", std::nullopt, false, false, false, 9, true},
        {"first throws", std::nullopt, true, false, false, std::nullopt, false},
        {"second throws", std::nullopt, false, true, false, std::nullopt, true},
        {"pool shut down", std::nullopt, false, false, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        api::BlockingPool pool(4);
        api::Limiter limiter(pool, 1);
        if (c.pool_down) pool.shutdown();
        const auto io_thread = std::this_thread::get_id();
        std::atomic<bool> then_ran{false};
        std::thread::id first_thread, then_thread;
        auto first = [&]() -> std::optional<int> {
            first_thread = std::this_thread::get_id();
            if (c.first_throws) throw std::runtime_error("first");
            return c.early;
        };
        auto then = [&]() -> int {
            then_ran = true;
            then_thread = std::this_thread::get_id();
            if (c.then_throws) throw std::runtime_error("then");
            return 9;
        };
        std::optional<std::optional<int>> out;
        int resumed = 0;
        boost::asio::co_spawn(
            io,
            [&]() -> api::Task<void> {
                out = co_await api::offload_then<int>(limiter, first, then);
                ++resumed;
                EXPECT_EQ(std::this_thread::get_id(), io_thread) << c.what;
            },
            boost::asio::detached);
        io.run();  // returns once the coroutine has resumed and ended
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(resumed, 1) << c.what;
        EXPECT_EQ(*out, c.expected) << c.what;
        EXPECT_EQ(then_ran.load(), c.then_runs) << c.what;
        if (c.then_runs) {
            EXPECT_NE(then_thread, io_thread) << c.what;
            EXPECT_EQ(then_thread, first_thread) << c.what << ": the second part changed threads";
        }
    }
}

// At most `limit` first parts run at once; the others wait without holding a pool thread, so
// other work on the pool goes on, and each gets its turn when a place is given back. A second
// part that blocks does not hold a place.
TEST(Limiter, BoundsFirstPartsOnlyAndHoldsNoThreadWhileWaiting) {
    api::BlockingPool pool(16);
    api::Limiter limiter(pool, 2);
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, most = 0;
    bool open_gate = false;
    std::vector<int> order;
    std::promise<void> after_release;
    auto after_released = after_release.get_future().share();
    std::atomic<int> done{0};
    std::atomic<bool> zero_blocked{false};
    for (int i = 0; i < 6; ++i) {
        limiter.post(
            [&, i] {
                std::unique_lock lock(m);
                order.push_back(i);
                most = std::max(most, ++inside);
                cv.notify_all();
                cv.wait(lock, [&] { return open_gate; });
                --inside;
            },
            [&, i] {
                // The first job's second part blocks until the end: its place is already free.
                if (i == 0) {
                    zero_blocked = true;
                    after_released.wait();
                }
                ++done;
            });
    }
    // Two run, four wait; the pool still takes other work.
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, kAnswerWithin, [&] { return inside == 2; }));
    }
    std::promise<void> other_ran;
    pool.post([&] { other_ran.set_value(); });
    EXPECT_EQ(other_ran.get_future().wait_for(kAnswerWithin), std::future_status::ready);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(inside, 2);
        open_gate = true;
    }
    cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
    while (done < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), 5) << "the jobs behind a blocking second part did not all run";
    // A second part not yet started when the pool shuts down is dropped, as it should be: the
    // first one must be under way for the count below.
    while (!zero_blocked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(zero_blocked.load());
    after_release.set_value();
    pool.shutdown();
    EXPECT_EQ(done.load(), 6);
    EXPECT_EQ(most, 2);
    EXPECT_EQ(order.size(), 6U);
}

// Once the pool shuts down, nothing that has not started starts: jobs waiting for a place and the
// second part of the running one are dropped, and a request waiting on any of them resumes with
// nothing (it answers 500 on a connection the shutdown closes) instead of waiting forever.
TEST(Limiter, WorkNotStartedIsDroppedWhenThePoolShutsDownAndItsRequestResumes) {
    boost::asio::io_context io;
    api::BlockingPool pool(4);
    api::Limiter limiter(pool, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(limiter.post([released] { released.wait(); }, [&] { ++ran; }));
    std::vector<std::optional<std::optional<int>>> outs(3);
    for (auto& out : outs)
        boost::asio::co_spawn(
            io,
            [&]() -> api::Task<void> {
                out = co_await api::offload_then<int>(
                    limiter, [&]() -> std::optional<int> { ++ran; return std::nullopt; }, [&] { ++ran; return 1; });
            },
            boost::asio::detached);
    io.run_for(50ms);  // the three wait behind the one running
    EXPECT_EQ(limiter.waiting(), 3u);
    std::thread stopper([&] { pool.shutdown(); });
    std::this_thread::sleep_for(50ms);  // the pool is stopping while one runs and three wait
    release.set_value();
    stopper.join();
    io.restart();
    io.run_for(1s);
    EXPECT_EQ(ran.load(), 0);
    for (const auto& out : outs) {
        ASSERT_TRUE(out) << "a dropped request never resumed";
        EXPECT_FALSE(*out);
    }
    EXPECT_FALSE(limiter.post([] {}, [] {})) << "a stopped pool must refuse";
}

// A runner the pool queued but never started (its only thread was busy when it closed) gives its
// place back and drops the jobs waiting behind it, so their requests resume instead of hanging;
// the pool stays open to its owner.
TEST(Limiter, ARunnerThePoolDropsUnrunGivesItsPlaceBackAndDropsWhatWaits) {
    boost::asio::io_context io;
    api::BlockingPool pool(1);
    api::Limiter limiter(pool, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(pool.post([released] { released.wait(); }));  // the one thread is busy
    std::atomic<int> ran{0};
    // The runner of the first waits in the pool's queue; the others wait for its place.
    std::vector<std::optional<std::optional<int>>> outs(3);
    for (auto& out : outs)
        boost::asio::co_spawn(
            io,
            [&]() -> api::Task<void> {
                out = co_await api::offload_then<int>(
                    limiter, [&]() -> std::optional<int> { ++ran; return std::nullopt; }, [&] { ++ran; return 1; });
            },
            boost::asio::detached);
    io.run_for(50ms);
    EXPECT_EQ(limiter.waiting(), 2u);
    pool.close();  // drops the queued runner unrun; the busy job goes on
    io.restart();
    io.run_for(1s);
    EXPECT_EQ(limiter.waiting(), 0u) << "jobs behind a runner that never started were kept";
    for (const auto& out : outs) {
        ASSERT_TRUE(out) << "a request behind a dropped runner never resumed";
        EXPECT_FALSE(*out);
    }
    EXPECT_EQ(ran.load(), 0);
    release.set_value();
    pool.shutdown();
}

// Jobs queued in the blocking pool (no idle thread, no room for another) are dropped at shutdown.
TEST(BlockingPool, QueuedJobsAreDroppedAtShutdown) {
    api::BlockingPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.post([released] { released.wait(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    std::thread stopper([&] { pool.shutdown(); });
    std::this_thread::sleep_for(50ms);
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 0);
}

// An I/O thread that cannot start after the first: the runtime stops and joins what it started
// and reports the failure, instead of destroying running threads (which ends the process).
TEST(Runtime, AnIoThreadThatCannotStartIsReportedAndTheOthersAreJoined) {
    int started = 0;
    auto start = [&](std::function<void()> f) {
        if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(f));
    };
    EXPECT_THROW(api::Runtime(4, start), std::system_error);
    EXPECT_EQ(started, 3);
}

}  // namespace
