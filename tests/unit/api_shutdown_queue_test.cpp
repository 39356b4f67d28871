// Requests still queued when the server stops: they never run, and the stop takes no longer for
// them. A request that created an interface after the shutdown had taken every interface down
// would leave a tunnel behind in a daemon that is exiting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using namespace std::chrono_literals;

TEST(ShutdownQueue, RequestsQueuedForTheKeyCheckNeverRunAndTheStopIsBounded) {
    HarnessOptions options;
    options.grace = 300ms;
    options.mercy = 300ms;
    ApiHarness api(options);
    auto& runtime = api.runtime();

    // Slow work holds every verification place, as long key checks would.
    std::promise<void> release;
    auto released = release.get_future().share();
    const unsigned places = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < places; ++i) ASSERT_TRUE(runtime.verification().post([released] { released.wait(); }));

    constexpr int kQueued = 200;
    std::vector<testhttp::Conn> conns;
    conns.reserve(kQueued);
    for (int i = 0; i < kQueued; ++i) {
        auto& c = conns.emplace_back(api.port());
        ASSERT_TRUE(c.ok());
        const std::string body = iface_body("q" + std::to_string(i)).dump();
        ASSERT_TRUE(c.send(testhttp::request("POST", "/api/v1/interface",
                                             {{"Authorization", std::string("Bearer ") + kApiKey},
                                              {"Content-Type", "application/json"}},
                                             body)));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runtime.verification().waiting() < kQueued && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(runtime.verification().waiting(), static_cast<std::size_t>(kQueued));

    const auto stop_started = std::chrono::steady_clock::now();
    api.server().trigger_shutdown();
    api.server().wait();
    release.set_value();  // the slow work ends; what queued behind it must not start now
    runtime.shutdown();
    const auto took = std::chrono::steady_clock::now() - stop_started;

    EXPECT_LT(took, options.grace + options.mercy + 1s);
    EXPECT_TRUE(api.world().calls("q").empty()) << api.world().calls("q").size() << " queued requests ran";
    EXPECT_EQ(api.world().live_interfaces(), 0);
    EXPECT_EQ(runtime.verification().waiting(), 0u);
}

}  // namespace
