// The service host's decisions: the answer to every control, the two status reports and the
// order of the service main routine, against a fake system.
#include "svc/service_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using svc::ControlHandler;
using svc::ServiceStatus;

TEST(ServiceStatus, RunningAndStoppedCarryExactlyTheseFields) {
    // type, state, accepted, win32 exit, specific exit, checkpoint, wait hint
    EXPECT_EQ(svc::running_status(), (ServiceStatus{0x10, 4, 0x1, 0, 0, 0, 0}));
    EXPECT_EQ(svc::stopped_status(), (ServiceStatus{0x10, 1, 0, 0, 0, 0, 0}));
}

TEST(ControlHandler, AnswersEveryControlAndStopsOnlyWhereItShould) {
    struct Case {
        std::uint32_t control;
        const char* name;
        std::uint32_t answer;
        bool message;  // a stop message reaches the receiver
        bool closed;   // the handler gave up its end
    };
    const Case cases[] = {
        {0x1, "stop", 0, true, true},
        {0x4, "interrogate", 0, false, false},
        {0x2, "pause", 120, false, false},
        {0x3, "continue", 120, false, false},
        {0x5, "shutdown", 120, false, true},
        {0xF, "preshutdown", 120, false, true},
        {0x6, "parameter change", 120, false, false},
        {0x7, "net bind add", 120, false, false},
        {0xB, "device event", 120, false, false},
        {0xD, "power event", 120, false, false},
        {0xE, "session change", 120, false, false},
        {0x10, "time change", 120, false, false},
        {0x80, "first user control", 120, false, false},
        {0xFF, "last user control", 120, false, false},
        {0x12345, "unknown", 120, false, false},
    };
    for (const auto& c : cases) {
        auto channel = std::make_shared<core::ShutdownChannel>();
        ControlHandler handler;
        handler.attach(channel);
        EXPECT_EQ(handler.handle(c.control), c.answer) << c.name;
        if (c.message) {
            EXPECT_TRUE(channel->wait()) << c.name;
        }
        // Closed: the receiver sees the end at once. Open: a message sent now is the next one read.
        if (!c.closed) {
            EXPECT_TRUE(channel->send()) << c.name;
        }
        EXPECT_EQ(channel->wait(), !c.closed) << c.name;
    }
}

TEST(ControlHandler, StopAfterTheDaemonHasGoneDoesNotBlockTheDispatcher) {
    auto channel = std::make_shared<core::ShutdownChannel>();
    ControlHandler handler;
    handler.attach(channel);
    for (int i = 0; i < 5; ++i) channel->send();  // the daemon never read these
    channel->close();                             // and has gone
    auto answer = std::async(std::launch::async, [&] { return handler.handle(0x1); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0u);
    EXPECT_EQ(handler.handle(0x1), 0u);  // a second stop, with the end already given up
}

struct FakeSystem {
    std::vector<std::string> calls;
    bool register_ok = true;
    bool running_ok = true;
    ControlHandler* registered = nullptr;

    svc::HostCalls table() {
        return {
            .register_handler =
                [this](ControlHandler& h) {
                    calls.push_back("register");
                    registered = &h;
                    return register_ok;
                },
            .set_status =
                [this](const ServiceStatus& s) {
                    calls.push_back(s == svc::running_status()   ? "running"
                                    : s == svc::stopped_status() ? "stopped"
                                                                 : "other");
                    return s == svc::running_status() ? running_ok : true;
                },
        };
    }
};

TEST(ServiceMain, RunsTheDaemonBetweenRunningAndStoppedUntilAStopArrives) {
    FakeSystem sys;
    ControlHandler handler;
    svc::run_service_main(handler, sys.table(), [&](core::ShutdownReceiver rx) {
        sys.calls.push_back("daemon");
        ASSERT_EQ(sys.registered, &handler);
        // The system delivers a stop on its own thread while the daemon waits on the receiver.
        auto stop = std::async(std::launch::async, [&] { return handler.handle(0x1); });
        EXPECT_TRUE(rx->wait());
        EXPECT_EQ(stop.get(), 0u);
        sys.calls.push_back("daemon returns");
    });
    EXPECT_EQ(sys.calls, (std::vector<std::string>{"register", "running", "daemon", "daemon returns", "stopped"}));
}

TEST(ServiceMain, RefusedRegistrationOrRunningReportEndsSilently) {
    for (bool registration_fails : {true, false}) {
        FakeSystem sys;
        (registration_fails ? sys.register_ok : sys.running_ok) = false;
        ControlHandler handler;
        bool ran = false;
        svc::run_service_main(handler, sys.table(), [&](core::ShutdownReceiver) { ran = true; });
        EXPECT_FALSE(ran);
        const std::vector<std::string> want =
            registration_fails ? std::vector<std::string>{"register"} : std::vector<std::string>{"register", "running"};
        EXPECT_EQ(sys.calls, want);
    }
}

}  // namespace
