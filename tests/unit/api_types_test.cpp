/*
 * Feeds JSON texts to decode() and checks either the refusal status or the decoded struct, then
 * compares the exact text that to_json() and append_json() produce. Most decoding cases sit in
 * tables run by check_statuses(), which reaches status_of() through a function pointer, so one
 * table can mix message types and 0 means accepted. The tables keep two refusals apart: 400 for
 * text that is not acceptable JSON, nesting beyond the cap included, and 422 for valid JSON with
 * the wrong members, types or ranges. Where both apply, 400 wins. The tests share no mutable state
 * and can run in any order.
 */
#include "api/v1/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace api::v1::types;

// 0 when the body decodes, otherwise the refusal status.
template <class T>
int status_of(std::string_view body) {
    auto r = decode<T>(body);
    return r ? 0 : r.error().status;
}

// One table row. The function pointer hides the message type, so rows for different types fit one
// vector, and the body is a std::string because some bodies contain NUL bytes.
struct StatusCase {
    const char* what;
    std::string body;
    int (*decode_as)(std::string_view);
    int expected;
};

// Uses EXPECT, so a failing row does not stop the rows after it. The label and body in the message
// identify the row, as the reported line is the same for each.
void check_statuses(const std::vector<StatusCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode_as(c.body), c.expected) << c.what << "\n  body: " << c.body;
    }
}

// Short names for the status_of() instances used in the tables. Route is the usual choice for
// syntax cases because its single required string, cidr, leaves little else that could cause a
// refusal.
constexpr auto Route = &status_of<RouteConfigurationMessage>;
constexpr auto Iface = &status_of<InterfaceConfig>;
constexpr auto Peer = &status_of<PeerConfig>;
constexpr auto Magic = &status_of<DaemonControlMessage>;
constexpr auto Dns = &status_of<DnsConfigureReq>;

TEST(ApiTypesDecode, MalformedBodiesAre400) {
    // The NUL rows pass an explicit length, since a std::string built from the bare literal would
    // end at the first NUL. The object {"cidr":"a"} is 12 bytes, so 13 takes in the NUL after it
    // and 15 also takes in the two characters that follow.
    check_statuses({
        {"empty body", "", Route, 400},
        {"only whitespace", " \r\n\t", Route, 400},
        {"truncated object", R"({"cidr":"a")", Route, 400},
        {"truncated string", R"({"cidr":"a)", Route, 400},
        {"trailing comma", R"({"cidr":"a",})", Route, 400},
        {"single quotes", R"({'cidr':'a'})", Route, 400},
        {"bare word", R"({"cidr":tru})", Route, 400},
        {"comment after value", R"({"cidr":"a"} // note)", Route, 400},
        {"comment before value", R"(/* c */ {"cidr":"a"})", Route, 400},
        {"leading zero", R"({"magic":01})", Magic, 400},
        {"plus sign", R"({"magic":+1})", Magic, 400},
        {"hex literal", R"({"magic":0x10})", Magic, 400},
        {"NaN literal", R"({"magic":NaN})", Magic, 400},
        {"raw control character in string", "{\"cidr\":\"a\tb\"}", Route, 400},
        {"bad escape", R"({"cidr":"\x41"})", Route, 400},
        {"truncated unicode escape", R"({"cidr":"\u00"})", Route, 400},
        {"byte-order mark", "\xEF\xBB\xBF{\"cidr\":\"a\"}", Route, 400},
        {"NUL after value", std::string("{\"cidr\":\"a\"}\0", 13), Route, 400},
        {"NUL then garbage after value", std::string("{\"cidr\":\"a\"}\0x!", 15), Route, 400},
        {"NUL inside string", std::string("{\"cidr\":\"a\0\"}", 13), Route, 400},
    });
}

TEST(ApiTypesDecode, OnlyWhitespaceMayFollowTheValue) {
    // JSON whitespace is space, tab, line feed and carriage return, so the non-breaking space (C2
    // A0) counts as garbage. In the second-array row the leading ["a"] would decode on its own as
    // the array form, which leaves the tail as the only reason for the 400.
    check_statuses({
        {"whitespace around", " \n{\"cidr\":\"a\"}\r\n\t ", Route, 0},
        {"second value", R"({"cidr":"a"}{"cidr":"b"})", Route, 400},
        {"garbage after", R"({"cidr":"a"} x)", Route, 400},
        {"second array", R"(["a"] [])", Route, 400},
        {"non-breaking space after", "{\"cidr\":\"a\"}\xC2\xA0", Route, 400},
    });
}

TEST(ApiTypesDecode, InvalidUtf8Is400) {
    // Puts the bytes into the string value unchanged. Rows with a doubled backslash in the C++
    // source send a JSON escape instead of raw bytes, so both ways of writing a character are
    // covered.
    auto body = [](std::string_view s) { return "{\"cidr\":\"" + std::string(s) + "\"}"; };
    // Examples of the limits: ED A0 80 would encode the surrogate U+D800, F4 90 80 80 would be
    // U+110000, and E2 82 is the euro sign without its last byte. The check also covers text that
    // is otherwise ignored, such as an unknown member's key.
    check_statuses({
        {"lone continuation byte", body("\x80"), Route, 400},
        {"0xFF byte", body("\xFF"), Route, 400},
        {"overlong slash (2 bytes)", body("\xC0\xAF"), Route, 400},
        {"overlong slash (3 bytes)", body("\xE0\x80\xAF"), Route, 400},
        {"overlong (4 bytes)", body("\xF0\x80\x80\xAF"), Route, 400},
        {"encoded surrogate", body("\xED\xA0\x80"), Route, 400},
        {"above U+10FFFF", body("\xF4\x90\x80\x80"), Route, 400},
        {"truncated sequence", body("\xE2\x82"), Route, 400},
        {"escaped lone high surrogate", body("\\uD800"), Route, 400},
        {"escaped lone low surrogate", body("\\uDC00x"), Route, 400},
        {"in an ignored member's key", "{\"cidr\":\"a\",\"x\xFF\":1}", Route, 400},
        {"outside any string", "{\"cidr\":\"a\"\xFF}", Route, 400},
        // Valid multi-byte text passes untouched.
        {"euro sign", body("\xE2\x82\xAC"), Route, 0},
        {"4-byte emoji", body("\xF0\x9F\x98\x80"), Route, 0},
        {"escaped surrogate pair", body("\\uD83D\\uDE00"), Route, 0},
        {"escaped NUL", body("\\u0000"), Route, 0},
    });
    // Status 0 does not show what was stored. D83D DE00 combines to U+1F600, which must arrive as
    // the four UTF-8 bytes F0 9F 98 80 and not as two separately encoded surrogates.
    auto pair = decode<RouteConfigurationMessage>(body("\\uD83D\\uDE00"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->cidr, "\xF0\x9F\x98\x80");
}

TEST(ApiTypesDecode, WrongShapeIs422) {
    // Nothing is coerced: 1 is not true and "1" is not 1. Names are matched by case, so CIDR is an
    // unknown member and the refusal comes from the missing cidr. The last rows require the text
    // to be checked to its end before a shape error is reported.
    check_statuses({
        {"top-level string", R"("a")", Route, 422},
        {"top-level number", "1", Route, 422},
        {"top-level null", "null", Route, 422},
        {"top-level boolean", "true", Route, 422},
        {"empty object", "{}", Route, 422},
        {"member name differs in case", R"({"CIDR":"a"})", Route, 422},
        {"number for string", R"({"cidr":1})", Route, 422},
        {"array for string", R"({"cidr":["a"]})", Route, 422},
        {"object for string", R"({"cidr":{"a":1}})", Route, 422},
        {"boolean for string", R"({"cidr":true})", Route, 422},
        {"string for integer", R"({"magic":"1"})", Magic, 422},
        {"string for array", R"({"dns":"1.1.1.1"})", Dns, 422},
        {"number in string array", R"({"dns":[1]})", Dns, 422},
        {"null in string array", R"({"dns":["1.1.1.1",null]})", Dns, 422},
        {"array in string array", R"({"dns":[[]]})", Dns, 422},
        {"object in string array", R"({"dns":[{}]})", Dns, 422},
        {"number for boolean", R"({"pubkey":"k","allowed_ips":[],"autoalloc":1})", Peer, 422},
        {"string for boolean", R"({"pubkey":"k","allowed_ips":[],"autoalloc":"true"})", Peer, 422},
        {"missing allowed_ips", R"({"pubkey":"k"})", Peer, 422},
        {"missing pubkey", R"({"allowed_ips":[]})", Peer, 422},
        // A malformed tail outranks an earlier shape error.
        {"shape error then truncation", R"({"cidr":1,"cidr":2)", Route, 400},
        {"shape error then trailing data", R"({"cidr":1} x)", Route, 400},
        {"top-level scalar then trailing data", R"("a" "b")", Route, 400},
    });
}

TEST(ApiTypesDecode, NullAndUnknownMembers) {
    // Null never satisfies a required member. Unknown members are skipped whatever their shape,
    // and may even repeat, but they must still be valid JSON.
    check_statuses({
        {"required string null", R"({"cidr":null})", Route, 422},
        {"required array null", R"({"pubkey":"k","allowed_ips":null})", Peer, 422},
        {"required integer null", R"({"magic":null})", Magic, 422},
        {"unknown member ignored", R"({"cidr":"a","via":"b"})", Route, 0},
        {"unknown member of any shape", R"({"x":{"y":[1,{"z":null}]},"cidr":"a"})", Route, 0},
        {"public_key sent to creation", R"({"name":"wg0","public_key":"pk"})", Iface, 0},
        {"unknown member repeated", R"({"cidr":"a","x":1,"x":2})", Route, 0},
    });
    auto cfg = decode<InterfaceConfig>(R"({"name":"wg0","private_key":null,"listen_port":null,"public_key":"pk"})");
    ASSERT_TRUE(cfg);
    // The optional members sent as null end up unset, as if absent. The third field is public_key:
    // it stays empty although the body carried "pk", because decoding treats that name as unknown.
    EXPECT_EQ(*cfg, (InterfaceConfig{"wg0", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ApiTypesDecode, RepeatedMemberIs422) {
    check_statuses({
        {"same value twice", R"({"cidr":"a","cidr":"a"})", Route, 422},
        {"different values", R"({"cidr":"a","cidr":"b"})", Route, 422},
        {"null then value", R"({"cidr":null,"cidr":"a"})", Route, 422},
        {"optional member twice", R"({"name":"a","listen_port":1,"listen_port":2})", Iface, 422},
        {"spelled with an escape", R"({"cidr":"a","ci\u0064r":"b"})", Route, 422},
        // Nested objects with the same member names are not the top-level object.
        {"same name one level down", R"({"cidr":"a","x":{"cidr":"b"}})", Route, 0},
    });
}

TEST(ApiTypesDecode, IntegerRanges) {
    // The builders insert the number unquoted, so its exact spelling reaches the parser.
    auto port = [](std::string_view v) { return "{\"name\":\"wg0\",\"listen_port\":" + std::string(v) + "}"; };
    // Supplies both required members, leaving the number under test as the only possible reason
    // for a refusal.
    auto peer = [](std::string_view member, std::string_view v) {
        return R"({"pubkey":"k","allowed_ips":[],")" + std::string(member) + "\":" + std::string(v) + "}";
    };
    auto magic = [](std::string_view v) { return "{\"magic\":" + std::string(v) + "}"; };
    // Each field is tried at its largest value and one past it: 65535 for ports, 2^32-1 for
    // autoalloc_v4, 2^64-1 for autoalloc_v6. A fraction or exponent is refused even when the value
    // is whole, as in 1.0 or 1e3, while -0 is accepted as zero. -9223372036854775809 lies one
    // below the signed 64-bit minimum.
    check_statuses({
        {"port 0", port("0"), Iface, 0},
        {"port 65535", port("65535"), Iface, 0},
        {"port 65536", port("65536"), Iface, 422},
        {"port -1", port("-1"), Iface, 422},
        {"port 1.0", port("1.0"), Iface, 422},
        {"port 1e3", port("1e3"), Iface, 422},
        {"port 8.5", port("8.5"), Iface, 422},
        {"keepalive -1", peer("keepalive", "-1"), Peer, 422},
        {"keepalive 65536", peer("keepalive", "65536"), Peer, 422},
        {"autoalloc_v4 4294967295", peer("autoalloc_v4", "4294967295"), Peer, 0},
        {"autoalloc_v4 4294967296", peer("autoalloc_v4", "4294967296"), Peer, 422},
        {"autoalloc_v6 18446744073709551615", peer("autoalloc_v6", "18446744073709551615"), Peer, 0},
        {"autoalloc_v6 18446744073709551616", peer("autoalloc_v6", "18446744073709551616"), Peer, 422},
        {"autoalloc_v6 -9223372036854775809", peer("autoalloc_v6", "-9223372036854775809"), Peer, 422},
        {"autoalloc_v6 -1", peer("autoalloc_v6", "-1"), Peer, 422},
        {"magic -1", magic("-1"), Magic, 422},
        {"magic 4294967296", magic("4294967296"), Magic, 422},
        {"magic -0 is zero", magic("-0"), Magic, 0},
        {"magic 2e0", magic("2e0"), Magic, 422},
    });
    // Guards against a detour through double, which has 53 bits of precision and would round this
    // value up to 2^64.
    auto big = decode<PeerConfig>(peer("autoalloc_v6", "18446744073709551615"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->autoalloc_v6, 18446744073709551615ULL);
    auto top = decode<DaemonControlMessage>(magic("4294967295"));
    ASSERT_TRUE(top);
    EXPECT_EQ(top->magic, 4294967295U);
}

TEST(ApiTypesDecode, ArrayForm) {
    // An array supplies the members by position and must have exactly as many values as there are
    // members to read. Optional ones are written as null, not left out. InterfaceConfig takes
    // three, since public_key has no position, so the row with "pk" in the middle is one too long.
    // For a list type the outer array is the message and the inner one the list, which is why a
    // bare list fails.
    check_statuses({
        {"interface, all given", R"(["wg0","key",51820])", Iface, 0},
        {"interface, optionals null", R"(["wg0",null,null])", Iface, 0},
        {"interface, too short", R"(["wg0",null])", Iface, 422},
        {"interface, four values (public_key is not read)", R"(["wg0",null,"pk",null])", Iface, 422},
        {"interface, name null", R"([null,null,null])", Iface, 422},
        {"interface, port out of range", R"(["wg0",null,70000])", Iface, 422},
        {"peer, eight values", R"(["k",null,null,[],null,null,null,null])", Peer, 0},
        {"peer, seven values", R"(["k",null,null,[],null,null,null])", Peer, 422},
        {"peer, allowed_ips null", R"(["k",null,null,null,null,null,null,null])", Peer, 422},
        {"peer, allowed_ips not strings", R"(["k",null,null,[1],null,null,null,null])", Peer, 422},
        {"one-member type", R"(["10.0.0.0/8"])", Route, 0},
        {"one-member type, empty", "[]", Route, 422},
        {"one-member type, two values", R"(["a","b"])", Route, 422},
        {"list type", R"([["1.1.1.1","::1"]])", Dns, 0},
        {"list type, bare list", R"(["1.1.1.1"])", Dns, 422},
        {"integer type", "[7]", Magic, 0},
        {"object inside array", R"([{"cidr":"a"}])", Route, 422},
    });
    // Fixes which position feeds which field. The last two values differ, 7 and 9, so swapping
    // autoalloc_v4 and autoalloc_v6 would show.
    auto peer = decode<PeerConfig>(R"(["k","psk","1.2.3.4:51820",["10.0.0.2/32"],25,true,7,9])");
    ASSERT_TRUE(peer);
    EXPECT_EQ(*peer, (PeerConfig{"k", "psk", "1.2.3.4:51820", {"10.0.0.2/32"}, 25, true, 7, 9}));
}

TEST(ApiTypesDecode, DecodedValues) {
    // allowed_ips comes before pubkey here because order is free in the object form. The zeros and
    // the false must be stored as set values, in contrast to the minimal peer below, whose
    // optional fields stay empty.
    auto peer = decode<PeerConfig>(R"({
        "allowed_ips": ["10.0.0.2/32", "fd00::2/128"], "pubkey": "k", "psk": "p",
        "endpoint": "[::1]:51820", "keepalive": 0, "autoalloc": false,
        "autoalloc_v4": 0, "autoalloc_v6": 5 })");
    ASSERT_TRUE(peer) << peer.error().detail;
    EXPECT_EQ(*peer, (PeerConfig{"k", "p", "[::1]:51820", {"10.0.0.2/32", "fd00::2/128"}, 0, false, 0, 5}));

    auto minimal = decode<PeerConfig>(R"({"pubkey":"k","allowed_ips":[]})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, (PeerConfig{"k", {}, {}, {}, {}, {}, {}, {}}));

    auto cfg = decode<InterfaceConfig>(R"({"name":"wg0","private_key":"sk","listen_port":51820})");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, (InterfaceConfig{"wg0", "sk", std::nullopt, 51820}));

    EXPECT_EQ(decode<InterfaceStatusResp>(R"({"status":"start"})")->status, "start");
    // An empty list satisfies a required array; null or a missing member does not.
    EXPECT_EQ(decode<IpConfigurationMessage>(R"({"ipaddr":[]})")->ipaddr, std::vector<std::string>{});
    EXPECT_EQ(decode<DnsConfigureReq>(R"({"dns":["1.1.1.1"]})")->dns, std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(decode<RouteBypass>(R"({"addr":"8.8.8.8"})")->addr, "8.8.8.8");
    EXPECT_EQ(decode<DaemonControlMessage>(R"({"magic":1234})")->magic, 1234U);
    // Decoding does not judge the content; empty strings are strings.
    EXPECT_EQ(decode<RouteConfigurationMessage>(R"({"cidr":""})")->cidr, "");
}

// Gives that many arrays inside each other, two bytes per level: nested(2) is [[]]. The result is
// balanced, so a refusal can only come from its depth or its shape.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ApiTypesDecode, NestingIsCapped) {
    // The top-level object is one level; the unknown member adds the rest.
    auto with_depth = [](std::size_t total) { return "{\"cidr\":\"a\",\"x\":" + nested(total - 1) + "}"; };
    // The cap is inclusive: kMaxJsonDepth levels pass and one more is refused. The depth sits
    // under an unknown member, so ignored content counts as well, and the refusal is 400 although
    // the text is valid JSON.
    EXPECT_EQ(status_of<RouteConfigurationMessage>(with_depth(kMaxJsonDepth)), 0);
    EXPECT_EQ(status_of<RouteConfigurationMessage>(with_depth(kMaxJsonDepth + 1)), 400);

    constexpr std::size_t MiB = 1 << 20;
    // A parser that recursed once per bracket without a limit could run out of stack here before
    // it noticed the missing ends.
    EXPECT_EQ(status_of<RouteConfigurationMessage>(std::string(MiB, '[')), 400);
    // The same size but properly closed, so truncation cannot be the reason for the 400.
    EXPECT_EQ(status_of<RouteConfigurationMessage>(nested(MiB / 2)), 400);
    std::string objects;
    while (objects.size() < MiB) objects += "{\"a\":";
    // Repeats the check for objects: five bytes per level make more than 200,000 levels in 1 MiB.
    EXPECT_EQ(status_of<RouteConfigurationMessage>(objects), 400);
}

TEST(ApiTypesDecode, LargeBodies) {
    constexpr std::size_t MiB = 1 << 20;
    const std::string big(MiB, 'a');
    auto cfg = decode<InterfaceConfig>("{\"name\":\"" + big + "\"}");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->name.size(), MiB);

    // A bad byte at the very end of a long string is still found, and the
    // log text does not echo the body.
    auto bad = decode<InterfaceConfig>("{\"name\":\"" + big + "\xFF\"}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    // The length limit catches a detail text that grows with the body, and the search below
    // catches one that quotes even a short piece of it.
    EXPECT_LT(bad.error().detail.size(), 300U);
    EXPECT_EQ(bad.error().detail.find("aaaa"), std::string::npos);

    std::string many = R"({"dns":[)";
    while (many.size() < MiB) many += R"("",)";
    many += R"(""]})";
    auto dns = decode<DnsConfigureReq>(many);
    ASSERT_TRUE(dns);
    // Each element takes three bytes, so 1 MiB holds about 349,000 of them, well above the 262,144
    // required here.
    EXPECT_GT(dns->dns.size(), MiB / 4);

    // Repeats the unknown member x roughly 175,000 times. The rule against repeats covers known
    // members only, so the body is still accepted.
    std::string dup = R"({"cidr":"a")";
    while (dup.size() < MiB) dup += R"(,"x":0)";
    dup += "}";
    EXPECT_EQ(status_of<RouteConfigurationMessage>(dup), 0);
}

TEST(ApiTypesDecode, LogDetailDoesNotEchoBody) {
    // The bad byte directly follows the key text, so a parser message that quoted the input around
    // the error would put the key into the log.
    auto r = decode<InterfaceConfig>("{\"name\":\"wg0\",\"private_key\":\"SECRETKEY\xC0\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_FALSE(r.error().detail.empty());
    EXPECT_EQ(r.error().detail.find("SECRETKEY"), std::string::npos) << r.error().detail;

    // A shape error has to name the member at fault, so that the log is useful without the body.
    // 70000 is above the 16-bit range of keepalive.
    auto shape = decode<PeerConfig>(R"({"pubkey":"k","allowed_ips":[],"keepalive":70000})");
    ASSERT_FALSE(shape);
    EXPECT_NE(shape.error().detail.find("keepalive"), std::string::npos) << shape.error().detail;
}

TEST(ApiTypesEncode, InterfaceConfigMembers) {
    InterfaceConfig bare{"wg0", std::nullopt, std::nullopt, std::nullopt};
    // The unset members are not treated alike: public_key is written as null, while private_key
    // and listen_port are left out.
    EXPECT_EQ(to_json(bare).dump(), R"({"name":"wg0","public_key":null})");

    InterfaceConfig full{"wg0", "sk", "pk", 51820};
    EXPECT_EQ(to_json(full).dump(), R"({"name":"wg0","private_key":"sk","public_key":"pk","listen_port":51820})");
}

TEST(ApiTypesEncode, PeerConfigMembers) {
    PeerConfig bare{"k", {}, {}, {}, {}, {}, {}, {}};
    // The two required members are written even when the list is empty, which keeps the text
    // acceptable to decode(), where a missing allowed_ips is refused.
    EXPECT_EQ(to_json(bare).dump(), R"({"pubkey":"k","allowed_ips":[]})");

    // "When set" means present, not truthy: false and 0 are written.
    PeerConfig full{"k", "p", "[::1]:1", {"10.0.0.2/32"}, 0, false, 0, 18446744073709551615ULL};
    EXPECT_EQ(to_json(full).dump(),
              R"({"pubkey":"k","psk":"p","endpoint":"[::1]:1","allowed_ips":["10.0.0.2/32"],)"
              R"("keepalive":0,"autoalloc":false,"autoalloc_v4":0,"autoalloc_v6":18446744073709551615})");

    // What the daemon writes it can read back.
    auto back = decode<PeerConfig>(to_json(full).dump());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);

    // Converting a whole vector must give the same text for each peer as to_json() gives for one.
    nlohmann::ordered_json list = std::vector<PeerConfig>{bare, bare};
    EXPECT_EQ(list.dump(), R"([{"pubkey":"k","allowed_ips":[]},{"pubkey":"k","allowed_ips":[]}])");
}

// The writer of long answers gives exactly the document's text, escapes included.
TEST(ApiTypesEncode, PeerTextWriterMatchesTheDocument) {
    // The third peer gathers what needs care in a string: quote, backslash, line feed, tab,
    // control bytes, multi-byte characters, an empty string and a slash. Its numbers include the
    // 16-bit and 32-bit maxima. The first peer has no optional members, which tests the commas
    // around omitted ones.
    const PeerConfig cases[] = {
        {"k", {}, {}, {}, {}, {}, {}, {}},
        {"k", "p", "[::1]:1", {"10.0.0.2/32", "fd00::/64"}, 0, false, 0, 18446744073709551615ULL},
        {"q\"b\\s\n\t\x01\x7f", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", {"", "/"}, 65535, true, 4294967295u, 1},
    };
    for (const auto& peer : cases) {
        // Starting with a bracket shows that append_json() adds to the text and does not replace
        // it.
        std::string text = "[";
        append_json(text, peer);
        EXPECT_EQ(text, "[" + to_json(peer).dump());
    }
}

TEST(ApiTypesEncode, StatusResp) {
    EXPECT_EQ(to_json(InterfaceStatusResp{"running"}).dump(), R"({"status":"running"})");
}

}  // namespace
