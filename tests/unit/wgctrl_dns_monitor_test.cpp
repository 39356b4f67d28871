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
        dir_ = fs::temp_directory_path() / ("hvdns-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_ = dir_ / "calls";
        tool_ = dir_ / "resolvectl";
        std::ofstream(tool_) << "#!/bin/sh\necho \"$@\" >> '" << log_.string() << "'\n";
        fs::permissions(tool_, fs::perms::owner_all);
        // Two links that exist here, so reverts are not skipped as "link gone".
        if (auto* list = ::if_nameindex()) {
            for (auto* i = list; i->if_index != 0 && links_.size() < 2; ++i) links_.push_back(i->if_index);
            ::if_freenameindex(list);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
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
    ASSERT_TRUE(monitor->reset_dns());
    EXPECT_EQ(calls().size(), before);
}

TEST_F(DnsMonitorTest, RefusesWhatIsNotAnAddressOrAnIndex) {
    auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({tool_.string()});
    auto bad_server = monitor->set_dns("1", {"-h"});
    ASSERT_FALSE(bad_server);
    EXPECT_EQ(bad_server.error().kind, wgc::DnsErrorKind::SetServers);
    auto bad_index = monitor->set_dns("abc", {"9.9.9.9"});
    ASSERT_FALSE(bad_index);
    EXPECT_EQ(bad_index.error().display(), "Failed to obtain LUID for the interface alias");
    EXPECT_TRUE(calls().empty());
}

TEST_F(DnsMonitorTest, WithoutResolvectlSettingFails) {
    auto monitor = wgctrl::linux_::make_resolvectl_dns_monitor({(dir_ / "missing").string()});
    auto r = monitor->set_dns("1", {"9.9.9.9"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to set new DNS servers on interface");
}

}  // namespace
