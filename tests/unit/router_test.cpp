/*
 * Checks the request matcher and the small text helpers it stands beside, without opening a
 * socket. One shared table of routes is mounted under a prefix, and requests are matched against
 * it by method, target and optional Content-Type. The rest calls free functions directly: percent
 * decoding, the JSON test for a Content-Type, the choice between a JSON and an HTML error from an
 * Accept value, and the rendering of those errors. Nearly all tests are tables of input and
 * expected result, so a new rule usually means a new row. Rows share no state, and their order
 * does not matter.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "api/framework_errors.hpp"

namespace {

namespace http = boost::beast::http;
using api::Route;
using api::Router;

// The tests look at a matched route's name and parameters, not at what its handler answers, so a
// default Response is enough.
api::Response noop(api::Request&) { return {}; }

// A table shaped like the real one: same path under several methods, JSON and plain routes,
// parameters at several depths.
Router make_router() {
    Router r;
    // Of the two flags, the first marks a JSON route, which matches only when the request carries
    // a JSON Content-Type. The second says that the route needs the key; it has no bearing on
    // these tests, since match() is given no key. The heartbeat entry has to stay first, because
    // MountPrefixesPaths reads the front of the table.
    r.mount("/api/v1", {
                           Route{http::verb::get, "/heartbeat", "heartbeat", false, false, noop},
                           Route{http::verb::post, "/interface", "create_iface", true, true, noop},
                           Route{http::verb::get, "/interface", "get_ifaces", false, true, noop},
                           Route{http::verb::get, "/interface/<id>", "get_iface", false, true, noop},
                           Route{http::verb::delete_, "/interface/<id>", "delete_iface", false, true, noop},
                           Route{http::verb::put, "/interface/<id>/status", "put_status", true, true, noop},
                           Route{http::verb::delete_, "/interface/<id>/routes/<cidr>", "delete_routes", false,
                                 true, noop},
                           Route{http::verb::get, "/interface/<if_id>/peer/<pubk>", "get_peer", false, true, noop},
                       });
    return r;
}

struct MatchCase {
    http::verb method;
    std::string target;
    // Unset means that the request has no Content-Type at all, which a JSON route refuses just as
    // it refuses a wrong one.
    std::optional<std::string> content_type;
    std::string route;  // "" = no route
    // Decoded values in path order. They are compared by position, so the placeholder names in the
    // route pattern play no part.
    std::vector<std::string> params;
};

TEST(Router, MatchesByMethodPathAndContentType) {
    const Router router = make_router();
    const std::string json = "application/json";
    const MatchCase cases[] = {
        {http::verb::get, "/api/v1/heartbeat", {}, "heartbeat", {}},
        {http::verb::get, "/api/v1/heartbeat?x=1&y=%zz", {}, "heartbeat", {}},
        {http::verb::get, "/api/v1/heartbeat#frag", {}, "heartbeat", {}},
        {http::verb::put, "/api/v1/heartbeat", {}, "", {}},  // no 405: known path, other method
        {http::verb::post, "/api/v1/heartbeat", json, "", {}},
        {http::verb::get, "/api/v1/heartbeat/", {}, "", {}},
        {http::verb::get, "/api/v1//heartbeat", {}, "", {}},
        {http::verb::get, "/api/v1/Heartbeat", {}, "", {}},
        {http::verb::get, "/api/v2/heartbeat", {}, "", {}},
        {http::verb::get, "/heartbeat", {}, "", {}},
        {http::verb::get, "api/v1/heartbeat", {}, "", {}},
        {http::verb::get, "http://localhost/api/v1/heartbeat", {}, "", {}},
        {http::verb::get, "*", {}, "", {}},
        {http::verb::get, "", {}, "", {}},
        {http::verb::get, "/api/v1/interface", {}, "get_ifaces", {}},
        {http::verb::get, "/api/v1/interface", json, "get_ifaces", {}},  // plain routes ignore Content-Type
        {http::verb::post, "/api/v1/interface", json, "create_iface", {}},
        {http::verb::post, "/api/v1/interface", std::string("Application/JSON; charset=utf-8"), "create_iface", {}},
        {http::verb::post, "/api/v1/interface", {}, "", {}},
        {http::verb::post, "/api/v1/interface", std::string("text/plain"), "", {}},
        {http::verb::post, "/api/v1/interface", std::string("application/jsonp"), "", {}},
        {http::verb::get, "/api/v1/interface/wg0", {}, "get_iface", {"wg0"}},
        {http::verb::delete_, "/api/v1/interface/wg0", {}, "delete_iface", {"wg0"}},
        {http::verb::get, "/api/v1/interface/", {}, "", {}},  // empty parameter segment
        {http::verb::put, "/api/v1/interface/wg0/status", json, "put_status", {"wg0"}},
        {http::verb::delete_, "/api/v1/interface/wg0/routes/10.0.0.0%2F8", {}, "delete_routes", {"wg0", "10.0.0.0/8"}},
        {http::verb::delete_, "/api/v1/interface/wg0/routes/10.0.0.0/8", {}, "", {}},
        {http::verb::get, "/api/v1/interface/w%20g/peer/ab%2Bc%2Fd%3D", {}, "get_peer", {"w g", "ab+c/d="}},
        {http::verb::get, "/api/v1/interface/caf%C3%A9/peer/k", {}, "get_peer", {"caf\xC3\xA9", "k"}},
        {http::verb::get, "/api/v1/interface/a+b/peer/k", {}, "get_peer", {"a+b", "k"}},  // '+' is not a space
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> ct;
        // This view borrows the string held in the case, which outlives the call. Without the
        // check, dereferencing an unset optional would be undefined behaviour.
        if (c.content_type) ct = *c.content_type;
        auto m = router.match(c.method, c.target, ct);
        const std::string label = std::string(http::to_string(c.method)) + " " + c.target;
        if (c.route.empty()) {
            // The message dereferences m.route, which is sound only because gtest evaluates the
            // streamed operands after a failure, and failure here means that the pointer is not
            // null.
            EXPECT_EQ(m.route, nullptr) << label << " matched " << m.route->name;
            continue;
        }
        // An ASSERT, since the lines below dereference the pointer. It leaves the whole test, so
        // the cases after a failing one are not run.
        ASSERT_NE(m.route, nullptr) << label;
        EXPECT_EQ(m.route->name, c.route) << label;
        EXPECT_EQ(m.params, c.params) << label;
    }
}

TEST(Router, UndecodableParameterStillReachesItsRoute) {
    const Router router = make_router();
    // The first four are broken escapes, which decoding leaves as text; the last three are
    // well-formed escapes whose bytes are not valid UTF-8. Neither kind may turn the request into
    // a missing route.
    for (const char* seg : {"%", "%4", "%zz", "ab%g1", "%FF", "%C3", "%ED%A0%80" /* surrogate */}) {
        // The target is a temporary that is gone after this statement, so the parameters read
        // below must own their text and not point into it.
        auto m = router.match(http::verb::get, std::string("/api/v1/interface/") + seg, std::nullopt);
        ASSERT_NE(m.route, nullptr) << seg;
        EXPECT_EQ(m.route->name, "get_iface") << seg;
        ASSERT_EQ(m.params.size(), 1u) << seg;
        // Compared with the decoder's own result, which ties the router to percent_decode(); the
        // exact output is pinned down by the PercentDecode table.
        EXPECT_EQ(m.params[0], api::percent_decode(seg)) << seg;
    }
}

TEST(Router, MountPrefixesPaths) {
    const Router router = make_router();
    // Calling front() on an empty table would be undefined behaviour, so the test has to stop here
    // if nothing was mounted.
    ASSERT_FALSE(router.routes().empty());
    EXPECT_EQ(router.routes().front().path, "/api/v1/heartbeat");
}

TEST(PercentDecode, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Escapes become bytes first, then the bytes are checked as UTF-8. The number of replacement
    // characters depends on how far a sequence was valid: E2 82 is a good start of a three-byte
    // character, so together they give one. After ED the next byte may be at most 9F, so A0
    // already breaks the sequence, and ED, A0 and 80 give one each, three in all.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"%41%42", "AB"},
        {"100%25", "100%"},
        {"%2525", "%25"},  // decoded once only
        {"%E2%82%AC", "\xE2\x82\xAC"},
        // Broken escapes stay as they are.
        {"%", "%"},
        {"%4", "%4"},
        {"abc%", "abc%"},
        {"%G1", "%G1"},
        {"%1G", "%1G"},
        {"%-1", "%-1"},
        // Bytes that are not UTF-8 become U+FFFD, one per maximal invalid subpart.
        {"%FF", "\xEF\xBF\xBD"},
        {"a%C3", "a\xEF\xBF\xBD"},                        // truncated sequence
        {"%E2%82x", "\xEF\xBF\xBDx"},                     // cut short by an ASCII byte
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong: both bytes invalid
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xFF", "\xEF\xBF\xBD"},                          // raw non-UTF-8 byte
    };
    for (const auto& c : cases) EXPECT_EQ(api::percent_decode(c.in), c.out) << '"' << c.in << '"';
}

TEST(ContentType, JsonMatchesIgnoringCaseAndParameters) {
    struct Case {
        const char* value;
        bool json;
    };
    // What counts is the text before the first semicolon, with outer blanks removed and case
    // ignored. A JSON name inside a parameter, as in the multipart row, therefore does not count,
    // and a comma does not separate types: "application/json, text/plain" is compared as a whole
    // and fails.
    const Case cases[] = {
        {"application/json", true},
        {"Application/JSON; charset=utf-8", true},
        {"APPLICATION/JSON", true},
        {"application/json;charset=\"utf-8\"", true},
        {" application/json ", true},
        {"application/json ; q=1", true},
        {"", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"text/json", false},
        {"application/jsonp", false},
        {"application/problem+json", false},
        {"application/x-www-form-urlencoded", false},
        {"application/json, text/plain", false},
        {"multipart/form-data; boundary=application/json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(api::is_json_content_type(c.value), c.json) << '"' << c.value << '"';
}

TEST(AcceptPreference, PreferredMediaTypeDecidesTheErrorForm) {
    struct Case {
        const char* accept;
        // True selects the JSON error body, false the HTML page, which is also the result when no
        // usable item is found.
        bool json;
    };
    const Case cases[] = {
        {"", false},
        {"application/json", true},
        {"APPLICATION/JSON", true},
        {"text/html", false},
        {"*/*", false},
        {"application/*", false},
        {"text/json", true},  // subtype is what counts
        {"application/problem+json", false},
        {"text/html, application/json", false},           // tie: the first wins
        {"application/json, text/html", true},
        {"text/html;q=0.5, application/json", true},       // higher quality wins
        {"application/json;q=0.2, text/html;q=0.8", false},
        {"*/*, application/json", true},                  // tie in quality: the more specific wins
        {"application/*;q=1, application/json;q=1", true},
        {"application/json;q=0.9, */*;q=0.9", true},
        {"text/html;q=abc, application/json;q=0.5", false},  // unreadable q counts as 1
        {"garbage, application/json", true},                // items without a slash are skipped
        {"application/json;charset=utf-8;q=0.7, text/plain;q=0.6", true},
        {",,,", false},
    };
    for (const auto& c : cases) EXPECT_EQ(api::prefers_json(c.accept), c.json) << '"' << c.accept << '"';
}

TEST(FrameworkErrors, JsonBodiesByteForByte) {
    struct Case {
        http::status status;
        const char* body;
    };
    // Two-space indentation, no newline at the end, and the members in the order code, reason,
    // description. A plain nlohmann::json object sorts its keys, so a body dumped from one would
    // put description before reason and fail here.
    const Case cases[] = {
        {http::status::bad_request,
         "{\n  \"error\": {\n    \"code\": 400,\n    \"reason\": \"Bad Request\",\n    \"description\": \"The request "
         "could not be understood by the server due to malformed syntax.\"\n  }\n}"},
        {http::status::unauthorized,
         "{\n  \"error\": {\n    \"code\": 401,\n    \"reason\": \"Unauthorized\",\n    \"description\": \"The "
         "request requires user authentication.\"\n  }\n}"},
        {http::status::not_found,
         "{\n  \"error\": {\n    \"code\": 404,\n    \"reason\": \"Not Found\",\n    \"description\": \"The requested "
         "resource could not be found.\"\n  }\n}"},
        {http::status::payload_too_large,
         "{\n  \"error\": {\n    \"code\": 413,\n    \"reason\": \"Payload Too Large\",\n    \"description\": \"The "
         "request is larger than the server is willing or able to process.\"\n  }\n}"},
        {http::status::unprocessable_entity,
         "{\n  \"error\": {\n    \"code\": 422,\n    \"reason\": \"Unprocessable Entity\",\n    \"description\": "
         "\"The request was well-formed but was unable to be followed due to semantic errors.\"\n  }\n}"},
        {http::status::internal_server_error,
         "{\n  \"error\": {\n    \"code\": 500,\n    \"reason\": \"Internal Server Error\",\n    \"description\": "
         "\"The server encountered an internal error while processing this request.\"\n  }\n}"},
    };
    for (const auto& c : cases) {
        auto e = api::render_framework_error(c.status, "application/json");
        EXPECT_EQ(e.content_type, "application/json") << static_cast<int>(c.status);
        EXPECT_EQ(e.body, c.body) << static_cast<int>(c.status);
        // The comparison above would accept a mistake made alike in the table and in the renderer;
        // parsing the body shows that the text is valid JSON.
        EXPECT_TRUE(nlohmann::json::accept(e.body)) << static_cast<int>(c.status);
    }
}

TEST(FrameworkErrors, HtmlNamesStatusAndDescription) {
    struct Case {
        http::status status;
        const char* reason;
        const char* description;
    };
    const Case cases[] = {
        {http::status::not_found, "Not Found", "The requested resource could not be found."},
        {http::status::unauthorized, "Unauthorized", "The request requires user authentication."},
        {http::status::payload_too_large, "Payload Too Large",
         "The request is larger than the server is willing or able to process."},
    };
    for (const auto& c : cases) {
        // No preference, an explicit wish for HTML and a bare wildcard must all lead to the same
        // page.
        for (const char* accept : {"", "text/html", "*/*"}) {
            auto e = api::render_framework_error(c.status, accept);
            EXPECT_EQ(e.content_type, "text/html; charset=utf-8");
            // The page is searched for its parts instead of compared whole, so its layout can
            // change as long as the number, reason and description stay in it as plain text.
            EXPECT_NE(e.body.find(std::to_string(static_cast<int>(c.status))), std::string::npos) << e.body;
            EXPECT_NE(e.body.find(c.reason), std::string::npos) << e.body;
            EXPECT_NE(e.body.find(c.description), std::string::npos) << e.body;
            EXPECT_TRUE(e.body.starts_with("<!DOCTYPE html>")) << e.body;
        }
    }
}

}  // namespace
