// Prometheus' own checker on the metrics page (peer counters and handshake gauge, the interface
// families, one interface unreadable), with label values that need escaping.
// The family names are fixed by the API, so the advice that counters end in "_total" is expected;
// any other finding, or a page promtool cannot parse, fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using nlohmann::json;

struct CheckRun {
    int status = -1;
    std::string output;
};

CheckRun promtool_check(const std::string& page) {
    const auto file = std::filesystem::temp_directory_path() / ("halvane-metrics-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << page;
    CheckRun run;
    const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
        const int rc = ::pclose(p);
        run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::filesystem::remove(file);
    return run;
}

TEST(MetricsPromtool, PageWithEscapedLabelsPasses) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    ApiHarness api;
    // Quotes, backslashes and a line feed: each must be escaped in the label value.
    const std::vector<std::string> names{"wg0", "wg\"1", "wg\\2", "w\\\"g\n3"};
    for (const auto& name : names) {
        ASSERT_EQ(api.post("/interface", iface_body(name)).status, 200) << name;
        for (std::uint32_t k : {1u, 2u})
            ASSERT_EQ(api.post("/interface/" + path_escape(name) + "/peer",
                               {{"pubkey", key_text(k)}, {"allowed_ips", json::array()}})
                          .status,
                      200);
        api.world().set_peer_status(name, {{key_text(1), "192.0.2.1:51820", 1734567890, 1000, 18446744073709551615ull},
                                           {key_text(2), std::nullopt, 0, 0, 9007199254740993ull}});
    }
    ASSERT_EQ(api.put("/interface/wg0/status", {{"status", "start"}}).status, 200);
    api.world().fail(names[1] + ".get_peer_status", wg::WgError::internal("gone"));
    const auto page = api.get("/prometheus");
    ASSERT_EQ(page.status, 200);
    ASSERT_NE(page.body.find("wg\\\"1"), std::string::npos) << page.body;
    ASSERT_NE(page.body.find("# TYPE peer_last_handshake_seconds gauge\n"), std::string::npos) << page.body;
    ASSERT_NE(page.body.find("interface_up{interface=\"wg0\"} 1\n"), std::string::npos) << page.body;
    ASSERT_NE(page.body.find("# TYPE interface_restarts_total counter\n"), std::string::npos) << page.body;

    const CheckRun run = promtool_check(page.body);
    static const std::regex kTotalAdvice(R"(^peer_(rx|tx) counter metrics should have "_total" suffix$)");
    std::istringstream lines(run.output);
    std::string line;
    bool advice_only = true;
    while (std::getline(lines, line))
        if (!line.empty() && !std::regex_match(line, kTotalAdvice)) advice_only = false;
    EXPECT_TRUE(advice_only) << run.output << "\npage:\n" << page.body;
    // 0: clean; 3: lint findings only (the advice above); anything else is a failure to parse.
    EXPECT_TRUE(run.status == 0 || run.status == 3) << "promtool exit " << run.status << ": " << run.output;
}

}  // namespace
