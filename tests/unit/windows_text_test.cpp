// Text conversions the Windows glue relies on, checked on any host.
#include <gtest/gtest.h>

#include "common/command_line.hpp"
#include "common/wtf8.hpp"

namespace {

TEST(Wtf8, RoundTripsEveryUtf16Form) {
    const std::u16string cases[] = {
        u"",
        u"plain",
        u"C:\\Program Files\\Halvane\\halvane-vpnd.toml",
        u"caf\u00e9 \u20ac",
        u"\U0001F600 outside the BMP",
        std::u16string{u'a', char16_t(0xD800), u'b'},          // unpaired high surrogate
        std::u16string{char16_t(0xDC00), u'x'},                // unpaired low surrogate
        std::u16string{char16_t(0xDC00), char16_t(0xD800)},    // reversed pair
        std::u16string{u'z', char16_t(0xDBFF)},                // high surrogate at the end
    };
    for (const auto& text : cases) EXPECT_EQ(util::utf16_from_wtf8(util::wtf8_from_utf16(text)), text);
}

TEST(Wtf8, ValidTextIsPlainUtf8) {
    EXPECT_EQ(util::wtf8_from_utf16(u"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(util::wtf8_from_utf16(std::u16string{char16_t(0xD800)}), "\xed\xa0\x80");
}

TEST(Wtf8, BytesThatAreNotWtf8BecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xff", u"\uFFFD"},
        {"a\xc3", u"a\uFFFD"},                    // truncated sequence
        {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong '/'
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xe2\x82", u"\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::utf16_from_wtf8(c.in), c.out) << c.in;
}

// What the standard splitting rules give back for each quoted form is checked against
// CommandLineToArgvW itself under Wine; here the forms are pinned.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg, quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},                       // no blank: backslashes stay literal
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},           // trailing backslashes doubled before the quote
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},               // backslashes before a quote doubled, plus one
        {"\\\\server\\share x", "\"\\\\server\\share x\""},
    };
    for (const auto& c : cases) EXPECT_EQ(util::quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, ProgramIsQuotedWhole) {
    EXPECT_EQ(util::windows_command_line("C:\\Program Files\\h\\halvane-vpnd.exe", {"--config", "a b.toml", "-x"}),
              "\"C:\\Program Files\\h\\halvane-vpnd.exe\" --config \"a b.toml\" -x");
}

}  // namespace
