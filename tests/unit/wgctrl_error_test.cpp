/*
 * Pins the exact texts that the error, DNS error, traffic statistics and state helpers produce, so
 * that a change of wording or escaping shows up as a failed test. Most tests walk a table of
 * inputs and expected strings and compare them character by character. Everything runs in memory,
 * with no interface, socket or shared state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "wgctrl/dns.hpp"
#include "wgctrl/error.hpp"
#include "wgctrl/interface.hpp"

namespace wg = wgctrl::platform_specific::common;

namespace {

// Both texts are taken from the same error object, so one row shows the user-facing form and the
// debug form side by side.
struct FormCase {
    wg::WgError error;
    const char* display;
    const char* debug;
};

TEST(WgErrorForms, DisplayAndDebugPerKind) {
    const FormCase cases[] = {
        {wg::WgError::bad_parameter("Invalid privkey format"), "Bad parameter: Invalid privkey format",
         R"(BadParameter { msg: "Invalid privkey format" })"},
        {wg::WgError::duplicated_entry("Duplicated entry"), "Duplicated entry: Duplicated entry",
         R"(DuplicatedEntry { msg: "Duplicated entry" })"},
        {wg::WgError::entry_not_found("Entry not found!"), "Entry not found: Entry not found!",
         R"(EntryNotFound { msg: "Entry not found!" })"},
        {wg::WgError::internal("Not implemented yet"), "Internal error: Not implemented yet",
         R"(Internal { msg: "Not implemented yet" })"},
        {wg::WgError::internal(""), "Internal error: ", R"(Internal { msg: "" })"},
    };
    for (const auto& c : cases) {
        // The display form puts the message in unchanged, so an empty message still leaves the
        // prefix with its colon and space.
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(WgErrorForms, DebugEscapesQuotesBackslashesAndControls) {
    const std::pair<std::string, std::string> cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("nul\0x", 5), R"("nul\u{0}x")"},
        {"esc\x1b", R"("esc\u{1b}")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"c1\xc2\x85", R"("c1\u{85}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays as it is
    };
    for (const auto& [msg, quoted] : cases)
        EXPECT_EQ(wg::WgError::internal(msg).debug(), "Internal { msg: " + quoted + " }") << msg;
}

TEST(WgErrorForms, KindNames) {
    EXPECT_STREQ(wg::kind_name(wg::WgErrorKind::BadParameter), "BadParameter");
    EXPECT_STREQ(wg::kind_name(wg::WgErrorKind::DuplicatedEntry), "DuplicatedEntry");
    EXPECT_STREQ(wg::kind_name(wg::WgErrorKind::EntryNotFound), "EntryNotFound");
    EXPECT_STREQ(wg::kind_name(wg::WgErrorKind::Internal), "Internal");
}

TEST(DnsErrorForms, DisplayIsTheKindTextAloneEvenWithACause) {
    const std::pair<wg::DnsErrorKind, const char*> cases[] = {
        {wg::DnsErrorKind::Initialize, "Failed to initialize WinDns"},
        {wg::DnsErrorKind::Deinitialize, "Failed to deinitialize WinDns"},
        {wg::DnsErrorKind::SetServers, "Failed to set new DNS servers on interface"},
        {wg::DnsErrorKind::ObtainLuid, "Failed to obtain LUID for the interface alias"},
        {wg::DnsErrorKind::UpdatePolicy, "Failed to update dnscache policy config"},
    };
    for (const auto& [kind, text] : cases) {
        // The second check gives the same kind a cause and expects the same text, so a caller that
        // wants the reason must read the cause itself.
        EXPECT_EQ((wg::DnsError{kind, std::nullopt}.display()), text);
        EXPECT_EQ((wg::DnsError{kind, std::string("invalid digit found in string")}.display()), text);
    }
}

TEST(TrafficStatJson, ExactMembersInOrder) {
    EXPECT_EQ(wg::to_json({"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 0, 0}),
              R"({"pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","rx_bytes":0,"tx_bytes":0})");
    // The received count is 2^64 - 1, the largest 64-bit value. It must be printed in full as an
    // unsigned integer, without a sign, exponent or rounding.
    EXPECT_EQ(wg::to_json({"k", 18446744073709551615ull, 42}),
              R"({"pubkey":"k","rx_bytes":18446744073709551615,"tx_bytes":42})");
    // Any stray text in the key must not break the JSON.
    EXPECT_EQ(wg::to_json({"a\"b\\\n\x01", 1, 2}), R"({"pubkey":"a\"b\\\n\u0001","rx_bytes":1,"tx_bytes":2})");
}

TEST(StateText, RunningAndStopped) {
    EXPECT_STREQ(wg::state_text(true), "running");
    EXPECT_STREQ(wg::state_text(false), "stopped");
}

}  // namespace
