// The driver log bridge and the UTF-16 conversions at the Windows edge.
#include <gtest/gtest.h>

#include "wgctrl_nt_support.hpp"
#include "windows/utf16.hpp"
#include "windows/winlog.hpp"
#include "windows/wireguard_api.hpp"

namespace {

using namespace wgctrl::windows_;

const std::string kFffd = "\xEF\xBF\xBD";

// The conversion never fails: well-formed text comes through exactly and each unpaired surrogate
// turns into one U+FFFD, with its neighbours kept.
TEST(Utf16, ToUtf8ReplacesUnpairedSurrogates) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"plain", "plain"},
        {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string{0xD83D}, kFffd},                               // lone high at the end
        {std::u16string{0xDE00, u'a'}, kFffd + "a"},                   // lone low
        {std::u16string{0xD83D, u'a', 0xDE00}, kFffd + "a" + kFffd},  // pair split apart
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, kFffd + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

TEST(Utf16, Utf8DecodingReplacesEachIllFormedSequenceOnce) {
    struct Case {
        std::string in;
        std::string lossy;
    };
    // The literal "\x82" "A" is split because A is a hex digit and would be read as part of the
    // escape. After 0xED a second byte may go no higher than 0x9F, so in "\xED\xA0\x80" no two
    // bytes belong together and each is replaced by itself, while a merely truncated sequence
    // counts as one.
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9"},
        {"\xE2\x82" "A", kFffd + "A"},          // truncated sequence, then a letter
        {"\xF0\x9F\x98", kFffd},                // truncated at the end
        {"\xC0\xAF", kFffd + kFffd},            // overlong lead, stray continuation
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // an encoded surrogate is no character
        {"\xFF", kFffd},
        {kFffd, kFffd},                         // a real U+FFFD passes unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
        // Going through UTF-16 and back must give the same text as the direct repair, so both
        // decoders have to split bad input at the same places.
        EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.in)), c.lossy);
    }
}

TEST(AdapterName, NulAndLengthLimits) {
    EXPECT_EQ(encode_adapter_name("wg0"), std::u16string(u"wg0"));
    // The explicit length 4 keeps the NUL inside the string; built from the bare literal it would
    // end at "ab" and pass. Positions count from zero, hence 2.
    EXPECT_EQ(encode_adapter_name(std::string("ab\0c", 4)).error(), "nul value found at position 2");
    EXPECT_EQ(encode_adapter_name(std::string(1, '\0')).error(), "nul value found at position 0");
    // 127 characters is the longest name accepted; 128 is already refused, although the message
    // gives 128 as the maximum.
    EXPECT_TRUE(encode_adapter_name(std::string(127, 'x')));
    EXPECT_EQ(encode_adapter_name(std::string(128, 'x')).error(), "Length too large. Size: 128, Max: 128");
    EXPECT_EQ(encode_adapter_name(std::string(300, 'x')).error(), "Length too large. Size: 300, Max: 128");
}

TEST(WireGuardLogCallback, MapsLevelsAndMarksUnknownOnes) {
    nt_test::LogCapture log;
    wireguard_log_callback(kWgNtLogInfo, 0, u"adapter up");
    wireguard_log_callback(kWgNtLogWarn, 0, u"handshake slow");
    wireguard_log_callback(kWgNtLogErr, 0, u"no route");
    // A level outside the known three is logged as an error with the number appended, so the text
    // is not lost.
    wireguard_log_callback(7, 0, u"x");
    // The explicit 0 ends the text for the callback. The temporary string lives until the call
    // returns, so the pointer stays valid that long.
    wireguard_log_callback(-1, 0, std::u16string{u'a', 0xD800, 0}.c_str());
    wireguard_log_callback(kWgNtLogErr, 0, nullptr);  // nothing at all
    // Comparing the whole vector also checks order and that the null message added no line: six
    // calls, five records.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info|wireguard_nt|wireguard: adapter up",
                               "warning|wireguard_nt|wireguard: handshake slow",
                               "error|wireguard_nt|wireguard: no route",
                               "error|wireguard_nt|wireguard: x (with invalid log level 7)",
                               "error|wireguard_nt|wireguard: a" + kFffd + " (with invalid log level -1)",
                           }));
}

// The level set on the default logger decides what is printed; the info record is dropped before
// it reaches the sink.
TEST(WireGuardLogCallback, ObeysTheDaemonsLevel) {
    nt_test::LogCapture log(spdlog::level::warn);
    wireguard_log_callback(kWgNtLogInfo, 0, u"chatter");
    wireguard_log_callback(kWgNtLogWarn, 0, u"worth seeing");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning|wireguard_nt|wireguard: worth seeing"});
}

// Passed as the context pointer; its text becomes the target of the record.
char kContext[] = "WinDns";

TEST(WinDnsLogCallback, LevelsTargetsAndNullPointers) {
    // The converter is shared state that outlives a call, so it is cleared first: the expected
    // lines below rest on messages being read as UTF-8.
    set_ansi_converter(nullptr);
    nt_test::LogCapture log(spdlog::level::trace);
    windns_log_callback(1, "e", kContext);
    windns_log_callback(2, "w", kContext);
    windns_log_callback(3, "i", kContext);
    windns_log_callback(4, "d", kContext);
    windns_log_callback(5, "t", kContext);
    windns_log_callback(9, "odd", kContext);
    // An empty message is still a record, unlike a null one, which is replaced below by an error
    // under the bridge's own target, whatever level came with it.
    windns_log_callback(3, "", kContext);
    windns_log_callback(3, "who", nullptr);
    windns_log_callback(5, nullptr, kContext);
    char bad_context[] = "Win\xFF";
    windns_log_callback(3, "m", bad_context);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "error|WinDns|e",
                               "warning|WinDns|w",
                               "info|WinDns|i",
                               "debug|WinDns|d",
                               "trace|WinDns|t",
                               "error|WinDns|odd (with invalid log level 9)",
                               "info|WinDns|",
                               "info|UNKNOWN|who",
                               "error|wgctrl::platform_specific::windows::winlog|Log message from FFI boundary is NULL",
                               "info|Win" + kFffd + "|m",
                           }));
}

TEST(WinDnsLogCallback, OnlyTheLoggersOwnFilterApplies) {
    nt_test::LogCapture log(spdlog::level::info);
    // Level 4 maps to debug, below the logger's info, so just the second call leaves a line.
    windns_log_callback(4, "debug detail", kContext);
    windns_log_callback(3, "shown", kContext);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info|WinDns|shown"});
}

// Code page 1252, as the Windows glue would convert it.
std::optional<std::u16string> cp1252(std::string_view ansi) {
    std::u16string out;
    // The bytes are taken as unsigned char so that 0xE9 widens to U+00E9; a signed char would give
    // 0xFFE9.
    for (unsigned char c : ansi) {
        if (c == 0x80) out += u'\u20ac';
        else if (c == 0x81) return std::nullopt;  // unmapped in this fake: a failed conversion
        else out += static_cast<char16_t>(c);
    }
    return out;
}

TEST(WinDnsLogCallback, AnsiMessagesKeepTheirCharactersAndFallBackToUtf8) {
    set_ansi_converter(cp1252);
    nt_test::LogCapture log;
    windns_log_callback(3, "caf\xE9 \x80", kContext);
    // One unmapped byte fails the whole message, which is then read as UTF-8: the stray 0x81
    // becomes U+FFFD and C3 A9 remains é.
    windns_log_callback(3, "\x81 caf\xC3\xA9", kContext);  // conversion fails: read as UTF-8
    // Needed for the next call, and it keeps the fake from reaching tests that run later.
    set_ansi_converter(nullptr);
    windns_log_callback(3, "caf\xE9", kContext);  // no converter: UTF-8 with replacement
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info|WinDns|caf\xC3\xA9 \xE2\x82\xAC",
                               "info|WinDns|" + kFffd + " caf\xC3\xA9",
                               "info|WinDns|caf" + kFffd,
                           }));
}

}  // namespace
