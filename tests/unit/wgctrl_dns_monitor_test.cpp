// The Linux DNS monitor against a stand-in resolvectl that records its arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sstream>
#include <unistd.h>

#include "../../wgctrl/src/linux/dns_monitor.hpp"

namespace {

namespace fs = std::filesystem;
namespace wgc = wgctrl::platform_specific::common;

class DnsMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart. Tests in one process reuse the path, so each
        // relies on the previous TearDown having emptied it.
        dir_ = fs::temp_directory_path() / ("hvdns-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_ = dir_ / "calls";
        // The script logs its arguments before it looks at the "fail" file, so a call that is made
        // to fail is still recorded. Without that file the comparison is against an empty string,
        // which no verb equals, and the script exits with 0.
        tool_ = dir_ / "resolvectl";
        // Fails the verb named in the file "fail" as resolvectl does: a reason on standard error.
        std::ofstream(tool_) << "#!/bin/sh\necho \"$@\" >> '" << log_.string() << "'\n"
                             << "if [ \"$1\" = \"$(cat '" << (dir_ / "fail").string() << "' 2>/dev/null)\" ]; then\n"
                             << "  echo \"Failed to set DNS configuration: Link $2 not known\" >&2; exit 1\nfi\n";
        // The temporary stream above is closed at the end of its statement, so the script is
        // complete on disk before it becomes executable.
        fs::permissions(tool_, fs::perms::owner_all);
        // Two links that exist here, so reverts are not skipped as "link gone".
        if (auto* list = ::if_nameindex()) {
            // The array ends with an entry whose index is 0. Tests that need real links check how
            // many were found and skip when there are too few.
            for (auto* i = list; i->if_index != 0 && links_.size() < 2; ++i) links_.push_back(i->if_index);
            ::if_freenameindex(list);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Gives one entry per run of the tool, oldest first. A log that was never created reads as an
    // empty list, so "not run" needs no special case.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Opening the file truncates it, so only the latest verb fails. The shell's command
    // substitution drops the newline.
    void fail_verb(const std::string& verb) const { std::ofstream(dir_ / "fail") << verb << "\n"; }
    // Compares whole lines, so "revert 1" is not taken for "revert 12".
    bool called(const std::string& line) const {
        for (const auto& c : calls())
            if (c == line) return true;
        return false;
    }

    fs::path dir_, log_, tool_;
    std::vector<unsigned> links_;
};

TEST_F(DnsMonitorTest, ResetUndoesEveryLinkSetSinceTheLastReset) {
    if (links_.size() < 2) GTEST_SKIP() << "needs two network links";
    auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({tool_.string()});
    const std::string a = std::to_string(links_[0]), b = std::to_string(links_[1]);
    ASSERT_TRUE(monitor->set_dns(a, {"9.9.9.9"}));
    ASSERT_TRUE(monitor->set_dns(b, {"2001:db8::53", "1.1.1.1"}));
    EXPECT_TRUE(called("dns " + a + " 9.9.9.9"));
    EXPECT_TRUE(called("dns " + b + " 2001:db8::53 1.1.1.1"));

    ASSERT_TRUE(monitor->reset_dns());
    EXPECT_TRUE(called("revert " + a));
    EXPECT_TRUE(called("revert " + b));

    // Nothing left to undo: a second reset runs nothing.
    const auto before = calls().size();
    // Success alone would not show that nothing ran, so the number of logged calls is compared as
    // well.
    ASSERT_TRUE(monitor->reset_dns());
    EXPECT_EQ(calls().size(), before);
}

TEST_F(DnsMonitorTest, RefusesWhatIsNotAnAddressOrAnIndex) {
    auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({tool_.string()});
    // A server text starting with a dash would reach the tool as an option. The index "1" is well
    // formed, so the server alone causes the refusal.
    auto bad_server = monitor->set_dns("1", {"-h"});
    ASSERT_FALSE(bad_server);
    EXPECT_EQ(bad_server.error().kind, wgc::DnsErrorKind::SetServers);
    // Here the server is valid and the index is not, which must give the other error kind.
    auto bad_index = monitor->set_dns("abc", {"9.9.9.9"});
    ASSERT_FALSE(bad_index);
    EXPECT_EQ(bad_index.error().display(), "Failed to obtain LUID for the interface alias");
    // Both refusals come before the tool is started.
    EXPECT_TRUE(calls().empty());
}

// The resolver's own reason reaches the error, so the daemon's log says why.
TEST_F(DnsMonitorTest, FailuresCarryWhatResolvectlSaid) {
    if (links_.empty()) GTEST_SKIP() << "needs a network link";
    const std::string a = std::to_string(links_[0]);
    struct Case {
        const char* verb;
        bool set_fails;
    };
    // With "dns" failing, the error comes from set_dns. With "revert" failing, set_dns succeeds
    // and the error appears in reset_dns.
    for (const Case& c : {Case{"dns", true}, Case{"revert", false}}) {
        SCOPED_TRACE(c.verb);
        fail_verb(c.verb);
        auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({tool_.string()});
        auto set = monitor->set_dns(a, {"9.9.9.9"});
        auto reset = monitor->reset_dns();
        auto& failed = c.set_fails ? set : reset;
        ASSERT_FALSE(failed);
        ASSERT_TRUE(failed.error().cause);
        // The script puts its second argument into the message. That is the link index for both
        // verbs, so one expected text serves both cases.
        EXPECT_NE(failed.error().cause->find("exited with status 1: Failed to set DNS configuration: Link " + a +
                                             " not known"),
                  std::string::npos)
            << *failed.error().cause;
        // The script's message ends in a newline, which must not end up in the cause.
        EXPECT_EQ(failed.error().cause->find('\n'), std::string::npos);
        fail_verb("none");
    }
}

// Routing every name through the link is best effort; the servers are set and are undone later.
TEST_F(DnsMonitorTest, RoutingFailureStillRecordsTheLink) {
    if (links_.empty()) GTEST_SKIP() << "needs a network link";
    const std::string a = std::to_string(links_[0]);
    fail_verb("domain");
    auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({tool_.string()});
    ASSERT_TRUE(monitor->set_dns(a, {"9.9.9.9"}));
    ASSERT_TRUE(monitor->reset_dns());
    EXPECT_TRUE(called("revert " + a));
}

// A link that went away took its settings with it; resolved no longer knows it.
TEST_F(DnsMonitorTest, ResetSkipsLinksThatAreGone) {
    auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({tool_.string()});
    // The script accepts any index, so setting succeeds although no such link is expected to
    // exist.
    ASSERT_TRUE(monitor->set_dns("2147483000", {"9.9.9.9"}));
    // If reset_dns tried the revert anyway, it would return an error and leave a line in the log.
    // Both are checked.
    fail_verb("revert");
    ASSERT_TRUE(monitor->reset_dns());
    EXPECT_FALSE(called("revert 2147483000"));
}

TEST_F(DnsMonitorTest, WithoutResolvectlSettingFails) {
    // The path is never created, so the command cannot succeed, and the failure is reported as one
    // of setting the servers.
    auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({(dir_ / "missing").string()});
    auto r = monitor->set_dns("1", {"9.9.9.9"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to set new DNS servers on interface");
}

}  // namespace
