// The stop channel between a service host and the API server: bounded, and neither end can
// leave the other blocked for good.
#include "core/shutdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

// Long enough that a thread that could go on has gone on; what is checked is that it did not.
constexpr auto kStillBlocked = 100ms;

template <class T>
bool blocked(std::future<T>& f) {
    return f.wait_for(kStillBlocked) == std::future_status::timeout;
}

TEST(ShutdownChannel, TakesEachMessageOnce) {
    core::ShutdownChannel ch;
    EXPECT_TRUE(ch.send());
    EXPECT_TRUE(ch.send());
    EXPECT_TRUE(ch.wait());
    EXPECT_TRUE(ch.wait());
    auto third = std::async(std::launch::async, [&] { return ch.wait(); });
    EXPECT_TRUE(blocked(third));
    EXPECT_TRUE(ch.send());
    EXPECT_TRUE(third.get());
}

TEST(ShutdownChannel, SenderWaitsForRoomOnlyWhenFiveAreQueued) {
    core::ShutdownChannel ch;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.send()) << i;
    auto sixth = std::async(std::launch::async, [&] { return ch.send(); });
    EXPECT_TRUE(blocked(sixth));
    EXPECT_TRUE(ch.wait());
    EXPECT_TRUE(sixth.get());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.wait()) << i;
}

TEST(ShutdownChannel, ReceiverClosingReleasesABlockedSenderAndRefusesLaterOnes) {
    core::ShutdownChannel ch;
    for (int i = 0; i < 5; ++i) ch.send();
    auto blocked_send = std::async(std::launch::async, [&] { return ch.send(); });
    EXPECT_TRUE(blocked(blocked_send));
    ch.close();
    EXPECT_FALSE(blocked_send.get());
    EXPECT_FALSE(ch.send());
    EXPECT_FALSE(ch.wait());
}

TEST(ShutdownChannel, SenderGivingUpDeliversWhatIsQueuedThenReadsAsClosed) {
    core::ShutdownChannel ch;
    ch.send();
    ch.close_sending();
    EXPECT_TRUE(ch.wait());
    EXPECT_FALSE(ch.wait());
    EXPECT_FALSE(ch.send());
}

TEST(ShutdownChannel, EitherEndClosingWakesAWaitingReceiver) {
    for (bool by_sender : {true, false}) {
        core::ShutdownChannel ch;
        auto rx = std::async(std::launch::async, [&] { return ch.wait(); });
        EXPECT_TRUE(blocked(rx));
        by_sender ? ch.close_sending() : ch.close();
        EXPECT_FALSE(rx.get()) << (by_sender ? "sender" : "receiver");
    }
}

}  // namespace
