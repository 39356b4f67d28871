/*
 * Checks the daemon's command line in two stages: arguments become an options record, and the
 * record becomes an ordered list of service operations. The parser returns either a record or an
 * exit status, and two helpers let a test say which one it expects. The planning tests build their
 * records by hand and so do not depend on the parser. Help and version texts are captured from
 * stdout, because the parser prints them itself before it returns.
 */
#include "vpnd/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vpnd::Options;
using vpnd::ParseExit;
using vpnd::ServiceOp;

// A failed parse is noted as a test failure and replaced by an empty record, because std::get on
// the wrong alternative would throw and cut the test short.
Options parse_ok(const std::vector<std::string>& args) {
    auto r = vpnd::parse_command_line(args);
    EXPECT_TRUE(std::holds_alternative<Options>(r)) << "parse failed";
    return std::holds_alternative<Options>(r) ? std::get<Options>(r) : Options{};
}

// The captured text is thrown away. Both captures end before the checks, since googletest allows
// one capture per stream at a time. If the parser returns a record, the failure is noted and -1
// comes back in place of a status.
int parse_exit(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = vpnd::parse_command_line(args);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::holds_alternative<ParseExit>(r));
    return std::holds_alternative<ParseExit>(r) ? std::get<ParseExit>(r).status : -1;
}

TEST(CommandLine, NoArgumentsGivesEmptyRecord) {
    Options o = parse_ok({});
    // The service and path options are optionals, so this asks whether each was given and not what
    // it holds.
    EXPECT_FALSE(o.install || o.uninstall || o.start || o.stop || o.restart || o.config || o.wireguard);
    EXPECT_FALSE(o.foreground);
}

TEST(CommandLine, EveryOptionLandsInItsField) {
    struct Case {
        std::vector<std::string> args;
        // A pointer to the member that must receive the value, which lets one loop check different
        // fields through o.*c.field.
        std::optional<std::string> Options::*field;
        std::string value;
    };
    // Values must arrive unchanged: only the first = in --config=/x=y.toml separates name and
    // value, and spaces and backslashes stay. An empty value counts as given, not as absent.
    const Case cases[] = {
        {{"--install", "winsvc"}, &Options::install, "winsvc"},
        {{"-i", "x"}, &Options::install, "x"},
        {{"--uninstall", "winsvc"}, &Options::uninstall, "winsvc"},
        {{"-u", "y"}, &Options::uninstall, "y"},
        {{"--start", "s"}, &Options::start, "s"},
        {{"--stop", "t"}, &Options::stop, "t"},
        {{"--restart", "r"}, &Options::restart, "r"},
        {{"--config", "/etc/h.toml"}, &Options::config, "/etc/h.toml"},
        {{"-c", "rel.toml"}, &Options::config, "rel.toml"},
        {{"--config=/x=y.toml"}, &Options::config, "/x=y.toml"},
        {{"--wireguard", "/usr/bin/wireguard-go"}, &Options::wireguard, "/usr/bin/wireguard-go"},
        {{"--wireguard", "C:\\Program Files\\wg dir\\"}, &Options::wireguard, "C:\\Program Files\\wg dir\\"},
        {{"--install", ""}, &Options::install, ""},
    };
    for (const auto& c : cases) {
        Options o = parse_ok(c.args);
        // An absent optional never equals a string, so a value that lands in the wrong field fails
        // here.
        EXPECT_EQ(o.*c.field, c.value) << c.args[0];
    }
}

TEST(CommandLine, ForegroundIsAFlagAndCombinesWithOthers) {
    // The parser accepts --foreground beside --install. Which service operations may be combined
    // is decided separately, by plan_service_ops.
    Options o = parse_ok({"--foreground", "--install", "winsvc", "-c", "a.toml"});
    EXPECT_TRUE(o.foreground);
    EXPECT_EQ(o.install, "winsvc");
    EXPECT_EQ(o.config, "a.toml");
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
    // Both spellings count as one option, so -i followed by --install is a repeat, just as
    // --config given twice is. A flag may not be repeated either.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--install"},                           // missing value
        {"--config", "a", "--config", "b"},       // each option at most once
        {"-i", "a", "--install", "b"},
        {"--foreground", "--foreground"},
        {"stray"},
    };
    for (const auto& args : cases) EXPECT_EQ(parse_exit(args), vpnd::kUsageExitStatus) << args[0];
}

TEST(CommandLine, HelpAndVersionExitWithZero) {
    // Help and version also come back as a ParseExit, which tells the caller to stop, but with
    // status 0 because nothing went wrong.
    for (const char* a : {"-h", "--help", "-V", "--version"}) EXPECT_EQ(parse_exit({a}), 0) << a;
}

TEST(CommandLine, VersionAndHelpTexts) {
    for (const char* flag : {"-V", "--version"}) {
        ::testing::internal::CaptureStdout();
        vpnd::parse_command_line({flag});
        // An exact match, so any further output on stdout would fail the test.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "halvane-vpnd 0.8.17\n") << flag;
    }

    ::testing::internal::CaptureStdout();
    vpnd::parse_command_line({"--help"});
    const std::string help = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(help.starts_with("Usage: halvane-vpnd [OPTIONS]")) << help;
}

// Every option gets a line saying what it does, after its value name.
TEST(CommandLine, HelpSaysWhatEachOptionDoes) {
    ::testing::internal::CaptureStdout();
    vpnd::parse_command_line({"--help"});
    const std::string help = ::testing::internal::GetCapturedStdout();
    struct Case {
        const char* option;  // as the help shows it
        const char* says;
    };
    const Case cases[] = {
        {"-i,--install <target>", "Install the daemon as a service of this service manager (winsvc"},
        {"-u,--uninstall <target>", "Remove the daemon's service (winsvc)"},
        {"--start <target>", "Start the installed service"},
        {"--stop <target>", "Stop the running service"},
        {"--restart <target>", "Stop, then start the service"},
        {"-c,--config <CONFIG>", "default: ./halvane-vpnd.toml"},
        {"--foreground", "not as a service; the way to run it on Linux"},
        {"--wireguard <wireguard userspace daemon>", "userspace WireGuard implementation, e.g. /usr/bin/wireguard-go"},
        {"-h,--help", "Print this help"},
        {"-V,--version", "Print the version"},
    };
    for (const auto& c : cases) {
        // The two leading spaces tie the match to the start of a help entry. The character after
        // the option tells the layout: a space means its text is on the same line, a newline means
        // it is on the next.
        const auto at = help.find(std::string("  ") + c.option + " ");
        const auto at_eol = help.find(std::string("  ") + c.option + "\n");
        const auto start = at != std::string::npos ? at : at_eol;
        // Must stop the test here, because substr below would throw if start were npos.
        ASSERT_NE(start, std::string::npos) << c.option << " missing from:\n" << help;
        // A long option name puts its text on the next line.
        auto end = help.find('\n', start);
        // In the newline layout the first search stops at the end of the option's own line, so a
        // second one takes in the line with the text.
        if (at == std::string::npos) end = help.find('\n', end + 1);
        // Cut down to this entry, so that words from a neighbouring option cannot satisfy the
        // check.
        const std::string text = help.substr(start, end - start);
        EXPECT_NE(text.find(c.says), std::string::npos) << c.option << ": " << text;
    }
    EXPECT_NE(help.find("WG_USERSPACE_IMPLEMENTATION"), std::string::npos) << help;
}

// Which service operations each combination asks for, in order.
TEST(ServicePlan, AllowedCombinations) {
    struct Case {
        const char* what;
        Options opts;
        std::vector<std::pair<ServiceOp::Kind, std::string>> plan;
    };
    // Starts from an empty record and applies the setters from left to right. With none, the
    // record stays empty.
    auto with = [](auto... setters) {
        Options o;
        (setters(o), ...);
        return o;
    };
    // Each setter uses its own target name, so a plan shows which option an operation took its
    // target from.
    auto I = [](Options& o) { o.install = "i"; };
    auto U = [](Options& o) { o.uninstall = "u"; };
    auto S = [](Options& o) { o.start = "s"; };
    auto T = [](Options& o) { o.stop = "t"; };
    auto R = [](Options& o) { o.restart = "r"; };
    // The order comes from the planner and not from the setters: U is applied before T, yet stop
    // precedes uninstall. Restart becomes two operations on the same target, r.
    const Case cases[] = {
        {"none: service host", with(), {}},
        {"config alone is no operation", with([](Options& o) { o.config = "c"; }), {}},
        {"install", with(I), {{ServiceOp::Install, "i"}}},
        {"install then start", with(I, S), {{ServiceOp::Install, "i"}, {ServiceOp::Start, "s"}}},
        {"uninstall", with(U), {{ServiceOp::Uninstall, "u"}}},
        {"stop then uninstall", with(U, T), {{ServiceOp::Stop, "t"}, {ServiceOp::Uninstall, "u"}}},
        {"start", with(S), {{ServiceOp::Start, "s"}}},
        {"stop", with(T), {{ServiceOp::Stop, "t"}}},
        {"restart is stop then start", with(R), {{ServiceOp::Stop, "r"}, {ServiceOp::Start, "r"}}},
    };
    for (const auto& c : cases) {
        auto plan = vpnd::plan_service_ops(c.opts);
        ASSERT_TRUE(plan) << c.what;
        // A wrong size must end the test, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(plan->size(), c.plan.size()) << c.what;
        for (std::size_t i = 0; i < plan->size(); ++i) {
            EXPECT_EQ((*plan)[i].kind, c.plan[i].first) << c.what << " #" << i;
            EXPECT_EQ((*plan)[i].target, c.plan[i].second) << c.what << " #" << i;
        }
    }
}

TEST(ServicePlan, EveryOtherCombinationIsRefused) {
    // All 32 subsets of {I, U, S, T, R}; only none, one alone, I+S and U+T are allowed.
    int refused = 0;
    // Each bit is one option: 1 install, 2 uninstall, 4 start, 8 stop, 16 restart. Mask 5 is
    // install with start and is allowed, while mask 3 is install with uninstall and is refused.
    for (int mask = 0; mask < 32; ++mask) {
        Options o;
        if (mask & 1) o.install = "winsvc";
        if (mask & 2) o.uninstall = "winsvc";
        if (mask & 4) o.start = "winsvc";
        if (mask & 8) o.stop = "winsvc";
        if (mask & 16) o.restart = "winsvc";
        const bool allowed = mask == 0 || mask == 1 || mask == 2 || mask == 4 || mask == 8 || mask == 16 ||
                             mask == (1 | 4) || mask == (2 | 8);
        auto plan = vpnd::plan_service_ops(o);
        EXPECT_EQ(plan.has_value(), allowed) << "mask " << mask;
        if (!plan) {
            ++refused;
            EXPECT_EQ(plan.error(), "Cannot do those things at the same time!");
        }
    }
    // The empty set, five single options and two pairs make 8 allowed subsets, which leaves 24 of
    // the 32.
    EXPECT_EQ(refused, 24);
}

}  // namespace
