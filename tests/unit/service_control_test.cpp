// Install, start, stop and uninstall against a fake service manager that records every call:
// order, arguments, access masks, the one pause, and the message of each failing call.
#include "svc/service_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/wtf8.hpp"

namespace {

namespace sm = svc::svcman;

// The path holds a space, so the install tests expect it in double quotes in the registered
// command line.
constexpr const char* kExe = "C:\\Program Files\\Halvane\\halvane-vpnd.exe";

// One recorder for the whole fake: the table holds plain function pointers.
struct Fake {
    // One entry per call: the name, then a space and the arguments if there are any. Tests compare
    // whole lists, so an extra, missing or reordered call fails them as well.
    std::vector<std::string> calls;
    // A name listed here fails on each call of that name, not just the first: with "close" set,
    // both closes of a stop fail.
    std::map<std::string, std::uint32_t> fail;  // call name -> system error it fails with
    // State 4 is "running" on Windows, so an uninstall with this default takes the path that stops
    // the service and pauses.
    std::uint32_t state = 4;                     // what the status query reports
    // Written only when a call is made to fail. Calls that succeed later, such as the closes,
    // leave it as it is.
    std::uint32_t last_error = 0;
    // Starts at 1 because number 0 would turn into a null handle, which is how the fake's open and
    // create calls report failure.
    int next_handle = 1;

    // Records the call; true when it is to fail.
    bool record(const std::string& name, const std::string& args) {
        // The call is stored before the failure lookup, so a failing call is in the list too and a
        // test can look at what came after it.
        calls.push_back(args.empty() ? name : name + " " + args);
        auto it = fail.find(name);
        if (it == fail.end()) return false;
        last_error = it->second;
        return true;
    }
    // Handles are just counting numbers cast to pointers, and the fake never dereferences them. In
    // a first operation the manager gets 1 and the service 2, printed by h() as h1 and h2.
    sm::Handle handle() { return reinterpret_cast<sm::Handle>(static_cast<std::intptr_t>(next_handle++)); }
};
// The lambdas in kFake capture nothing, so this pointer is their only way to the current recorder.
// It must point to a live Fake before an operation runs.
Fake* g_fake = nullptr;

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}
std::string utf8(std::u16string_view s) { return util::wtf8_from_utf16(s); }
std::string h(sm::Handle handle) { return "h" + std::to_string(reinterpret_cast<std::intptr_t>(handle)); }

// Each entry writes its arguments as text and lets record() decide the outcome. Calls that yield a
// handle return null on failure, the others false, so the negation turns "is to fail" into
// "succeeded".
const sm::ScmCalls kFake{
    .open_manager = [](std::uint32_t access) -> sm::Handle {
        // A handle number is used up only on success, so a failed call does not shift the numbers
        // of later handles.
        return g_fake->record("open_manager", hex(access)) ? nullptr : g_fake->handle();
    },
    .create_service = [](sm::Handle m, const sm::CreateRequest& r) -> sm::Handle {
        return g_fake->record("create_service", h(m) + " name=" + utf8(r.name) + " display=" + utf8(r.display_name) +
                                                    " access=" + hex(r.access) + " type=" + hex(r.service_type) +
                                                    " start=" + std::to_string(r.start_type) +
                                                    " error=" + std::to_string(r.error_control) + " line=" +
                                                    utf8(r.command_line))
                   ? nullptr
                   : g_fake->handle();
    },
    .set_description = [](sm::Handle s, std::u16string_view d) {
        return !g_fake->record("set_description", h(s) + " " + utf8(d));
    },
    .set_failure_actions = [](sm::Handle s, const sm::FailureActions& a) {
        std::string delays;
        // The comma goes before each delay but the first, so 1000, 5000 and 30000 become
        // "1000,5000,30000".
        for (const auto d : a.restart_delays_ms) delays += (delays.empty() ? "" : ",") + std::to_string(d);
        return !g_fake->record("set_failure_actions",
                               h(s) + " reset=" + std::to_string(a.reset_period_s) + " restart=" + delays);
    },
    .open_service = [](sm::Handle m, std::u16string_view name, std::uint32_t access) -> sm::Handle {
        return g_fake->record("open_service", h(m) + " " + utf8(name) + " " + hex(access)) ? nullptr
                                                                                            : g_fake->handle();
    },
    .start_service = [](sm::Handle s, std::u16string_view arg) {
        return !g_fake->record("start_service", h(s) + " [" + utf8(arg) + "]");
    },
    .control_stop = [](sm::Handle s) { return !g_fake->record("control_stop", h(s)); },
    .query_state = [](sm::Handle s, std::uint32_t& state) {
        // The state is filled in even when the query is set to fail, so the code under test has to
        // go by the returned bool and not by the value.
        state = g_fake->state;
        return !g_fake->record("query_state", h(s));
    },
    .delete_service = [](sm::Handle s) { return !g_fake->record("delete_service", h(s)); },
    .close_handle = [](sm::Handle x) { return !g_fake->record("close", h(x)); },
    .last_error = [] { return g_fake->last_error; },
    .error_text = [](std::uint32_t code) { return "text of " + std::to_string(code) + " (os error " + std::to_string(code) + ")"; },
    .sleep_ms = [](std::uint32_t ms) { g_fake->record("sleep", std::to_string(ms)); },
    .executable_path = []() -> std::expected<std::string, std::string> {
        // This call brings its own error text instead of going through last_error and error_text,
        // so the failure test expects a different detail for it.
        if (g_fake->record("executable_path", "")) return std::unexpected(std::string("no path (os error 5)"));
        return std::string(kExe);
    },
};

class ServiceControl : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the call list and the handle numbers start
    // afresh. Tests that need several runs point g_fake at a local Fake instead.
    void SetUp() override { g_fake = &fake; }
    // Also drops a pointer to a local Fake that a test body left behind.
    void TearDown() override { g_fake = nullptr; }
    Fake fake;
};

using Calls = std::vector<std::string>;

// The service may restart itself (its failure actions), so it is created with the start right too.
TEST_F(ServiceControl, InstallCreatesTheServiceWithItsIdentityThenDescribesItAndRestartsItAfterACrash) {
    ASSERT_TRUE(sm::install(kFake, "winsvc", std::nullopt));
    EXPECT_EQ(fake.calls, (Calls{
                              "open_manager 0x3",
                              "executable_path",
                              "create_service h1 name=halvane_vpn display=Halvane VPN access=0x12 type=0x10 start=2 "
                              "error=1 line=\"C:\\Program Files\\Halvane\\halvane-vpnd.exe\"",
                              "set_description h2 Halvane VPN daemon",
                              "set_failure_actions h2 reset=86400 restart=1000,5000,30000",
                              "close h2",
                              "close h1",
                          }));
}

TEST_F(ServiceControl, InstallRegistersTheConfigurationPathQuotedWhereNeeded) {
    // The bytes C3 A9 are "é" in UTF-8. The command line reaches the fake as UTF-16 and is
    // converted back for the record, so the name must survive both conversions.
    ASSERT_TRUE(sm::install(kFake, "winsvc", std::string("D:\\cfg dir\\h\xc3\xa9.toml")));
    // Checked with ASSERT because the next check reads index 2, the create_service entry after
    // open_manager and executable_path.
    ASSERT_EQ(fake.calls.size(), 7u);
    EXPECT_TRUE(fake.calls[2].ends_with(" line=\"C:\\Program Files\\Halvane\\halvane-vpnd.exe\" --config "
                                        "\"D:\\cfg dir\\h\xc3\xa9.toml\""))
        << fake.calls[2];
}

TEST(RegisteredCommandLine, QuotesEachPartOnlyWhenItMustAndKeepsRelativePaths) {
    struct Case {
        std::string exe;
        std::optional<std::string> config;
        std::string line;
    };
    const Case cases[] = {
        {"C:\\halvane\\halvane-vpnd.exe", std::nullopt, "C:\\halvane\\halvane-vpnd.exe"},
        {"C:\\halvane\\halvane-vpnd.exe", "halvane-vpnd.toml", "C:\\halvane\\halvane-vpnd.exe --config halvane-vpnd.toml"},
        {"C:\\my apps\\halvane-vpnd.exe", "C:\\cfg\\h.toml", "\"C:\\my apps\\halvane-vpnd.exe\" --config C:\\cfg\\h.toml"},
        {"C:\\h\\halvane-vpnd.exe", "C:\\a b\\", "C:\\h\\halvane-vpnd.exe --config \"C:\\a b\\\\\""},
        {"C:\\h\\halvane-vpnd.exe", "a\tb\"c", "C:\\h\\halvane-vpnd.exe --config \"a\tb\\\"c\""},
        {"C:\\h\\halvane-vpnd.exe", "", "C:\\h\\halvane-vpnd.exe --config \"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(sm::registered_command_line(c.exe, c.config), c.line) << c.line;
}

// In Windows access rights, 0x1 on the manager is connect, and on the service 0x10 is start and
// 0x20 is stop.
TEST_F(ServiceControl, StartAndStopOpenTheServiceWithOnlyTheRightTheyNeed) {
    ASSERT_TRUE(sm::start(kFake, "winsvc"));
    EXPECT_EQ(fake.calls, (Calls{"open_manager 0x1", "open_service h1 halvane_vpn 0x10",
                                 "start_service h2 [Started using CLI]", "close h2", "close h1"}));
    // Only the list is cleared; the handle counter runs on, which is why the stop works with h3
    // and h4.
    fake.calls.clear();
    ASSERT_TRUE(sm::stop(kFake, "winsvc"));
    EXPECT_EQ(fake.calls, (Calls{"open_manager 0x1", "open_service h3 halvane_vpn 0x20", "control_stop h4",
                                 "close h4", "close h3"}));
}

TEST_F(ServiceControl, UninstallStopsAndPausesOnceOnlyWhenNotStopped) {
    struct Case {
        std::uint32_t state;
        bool stops;
    };
    // stopped, start pending, stop pending, running, paused
    for (const auto& c : {Case{1, false}, Case{2, true}, Case{3, true}, Case{4, true}, Case{7, true}}) {
        // A fresh recorder for each state restarts the numbering, so the same h1 and h2 fit every
        // round.
        Fake f;
        f.state = c.state;
        g_fake = &f;
        ASSERT_TRUE(sm::uninstall(kFake, "winsvc"));
        // The mask 0x10024 joins delete (0x10000), stop (0x20) and query status (0x4), since one
        // handle serves all three steps.
        Calls want{"open_manager 0x1", "open_service h1 halvane_vpn 0x10024", "query_state h2"};
        // Stop and pause belong between the query and the delete. Only state 1, stopped, skips
        // them; even a service already in stop pending is sent a stop.
        if (c.stops) want.insert(want.end(), {"control_stop h2", "sleep 1000"});
        want.insert(want.end(), {"delete_service h2", "close h2", "close h1"});
        EXPECT_EQ(f.calls, want) << "state " << c.state;
    }
}

// A service that stops between the status query and the stop (the stop of `--stop --uninstall`
// finishing) answers the stop with "not active": it is deleted all the same.
TEST_F(ServiceControl, UninstallDeletesAServiceThatStoppedAfterTheQuery) {
    Fake f;
    f.state = 3;  // stop pending
    // 1062 is the Windows code for a service that is not active. The expected list has no sleep:
    // when the stop is answered this way, the pause is left out as well.
    f.fail["control_stop"] = 1062;
    g_fake = &f;
    ASSERT_TRUE(sm::uninstall(kFake, "winsvc"));
    EXPECT_EQ(f.calls, (Calls{"open_manager 0x1", "open_service h1 halvane_vpn 0x10024", "query_state h2",
                              "control_stop h2", "delete_service h2", "close h2", "close h1"}));
}

TEST_F(ServiceControl, AnyTargetButWinsvcIsRefusedBeforeTouchingTheManager) {
    // The target must match exactly: other letter case or a trailing space is enough to be
    // refused, and the message repeats the target unchanged.
    for (const char* target : {"WinSvc", "", "winsvc ", "systemd"}) {
        const std::string want = std::string("Not supported feature: ") + target;
        // All four operations run while this list is built, before the first comparison.
        for (auto r : {sm::install(kFake, target, std::string("c.toml")), sm::start(kFake, target),
                       sm::stop(kFake, target), sm::uninstall(kFake, target)})
            EXPECT_EQ(r, std::unexpected(want)) << target;
    }
    // Not even executable_path may be asked for, so the target check has to come first in each
    // operation.
    EXPECT_TRUE(fake.calls.empty());
}

// Each failing call ends the operation with its message and the system's code and text, and
// whatever was opened is closed, newest first.
TEST_F(ServiceControl, EveryFailingCallIsReportedAndLeavesNothingOpen) {
    using Op = sm::Result (*)();
    // Lambdas without captures convert to the plain function pointer Op, so the table can hold
    // them.
    const Op install = [] { return sm::install(kFake, "winsvc", std::nullopt); };
    const Op start = [] { return sm::start(kFake, "winsvc"); };
    const Op stop = [] { return sm::stop(kFake, "winsvc"); };
    const Op uninstall = [] { return sm::uninstall(kFake, "winsvc"); };
    struct Case {
        const char* op_name;
        Op op;
        // Must be spelled as the fake records it: it is both the key in Fake::fail and the prefix
        // used to find the call.
        const char* failing;
        std::uint32_t code;
        std::string message;
        Calls closes;  // the calls after the failing one
    };
    // "Not active" (1062) is an error for a plain stop, though uninstall goes on past it;
    // uninstall still fails on another code such as 1061. The executable_path row has code 0
    // because its text does not come from a code. In the "close" row both closes fail, yet h1 is
    // still closed after h2 and one error is reported.
    const Case cases[] = {
        {"install", install, "open_manager", 5, "Failed to open the service control manager", {}},
        {"install", install, "executable_path", 0, "Failed to determine the daemon's executable path", {"close h1"}},
        {"install", install, "create_service", 1073, "Failed to create service halvane_vpn", {"close h1"}},
        {"install", install, "set_description", 5, "Failed to set the description of service halvane_vpn",
         {"close h2", "close h1"}},
        {"install", install, "set_failure_actions", 5, "Failed to set the failure actions of service halvane_vpn",
         {"close h2", "close h1"}},
        {"start", start, "open_service", 1060, "Failed to open service halvane_vpn", {"close h1"}},
        {"start", start, "start_service", 1056, "Failed to start service halvane_vpn", {"close h2", "close h1"}},
        {"stop", stop, "control_stop", 1062, "Failed to stop service halvane_vpn", {"close h2", "close h1"}},
        {"stop", stop, "close", 6, "Failed to close a service handle", {"close h1"}},
        {"uninstall", uninstall, "open_service", 1060, "Failed to open service halvane_vpn", {"close h1"}},
        {"uninstall", uninstall, "query_state", 5, "Failed to query the status of service halvane_vpn",
         {"close h2", "close h1"}},
        {"uninstall", uninstall, "control_stop", 1061, "Failed to stop service halvane_vpn", {"close h2", "close h1"}},
        {"uninstall", uninstall, "delete_service", 1072, "Failed to delete service halvane_vpn",
         {"close h2", "close h1"}},
    };
    for (const auto& c : cases) {
        Fake f;
        f.fail[c.failing] = c.code;
        g_fake = &f;
        const auto r = c.op();
        const std::string where = std::string(c.op_name) + " with " + c.failing + " failing";
        ASSERT_FALSE(r) << where;
        // Mirrors the fake: executable_path supplies its own text, while the others get theirs
        // from error_text for the code given by last_error.
        const std::string detail = std::string(c.failing) == "executable_path"
                                       ? "no path (os error 5)"
                                       : "text of " + std::to_string(c.code) + " (os error " + std::to_string(c.code) + ")";
        EXPECT_EQ(r.error(), c.message + ": " + detail) << where;
        // Searched by prefix because entries carry arguments after the name. For "close" this
        // finds the first one, h2, which leaves "close h1" as the rest.
        auto at = std::find_if(f.calls.begin(), f.calls.end(),
                               [&](const std::string& call) { return call.starts_with(c.failing); });
        ASSERT_NE(at, f.calls.end()) << where;
        // Comparing the whole tail also shows that no further step ran after the failure, only the
        // closes.
        EXPECT_EQ(Calls(at + 1, f.calls.end()), c.closes) << where;
    }
}

}  // namespace
