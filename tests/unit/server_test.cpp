// The API server in-process over loopback: routing, guards, limits, hostile clients, keep-alive
// and graceful shutdown. Timeouts are shortened through ServerSettings so the slow cases stay fast.
#include "api/server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <regex>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "api/envelope.hpp"
#include "api/log_throttle.hpp"
#include "api/tokenauth.hpp"
#include "api/v1/daemon_control.hpp"
#include "api/v1/types.hpp"
#include "support/test_http.hpp"

namespace {

using namespace std::chrono_literals;
using testhttp::Conn;
using testhttp::Reply;
using testhttp::request;
namespace http = boost::beast::http;
namespace wg = wgctrl::platform_specific::common;

constexpr const char* kKey = "s3cret key";
constexpr std::size_t kMiB = 1024 * 1024;
const std::string kHeartbeat = R"({"version":"0.8.17","magic":"0x6a1f0c3e9b7d52a48e"})";

// By default the cheapest Argon2id libsodium allows, so every protected request stays fast.
std::string cheap_hash(std::string_view key, std::size_t memory = 8 * 1024) {
    EXPECT_GE(sodium_init(), 0);
    std::array<char, crypto_pwhash_STRBYTES> out{};
    EXPECT_EQ(crypto_pwhash_str_alg(out.data(), key.data(), key.size(), 1, memory, crypto_pwhash_ALG_ARGON2ID13), 0);
    return out.data();
}

api::Backends failing_backends() {
    return api::Backends{
        [](const std::string&) -> wg::WgResult<std::unique_ptr<wg::WgInterface>> {
            return wg::fail(wg::WgError::internal("no tunnels in this test"));
        },
        []() -> wg::WgResult<std::unique_ptr<wg::RouteManager>> {
            return wg::fail(wg::WgError::internal("no routes in this test"));
        },
        []() -> wg::WgResult<std::unique_ptr<wg::DnsMonitor>> {
            return wg::fail(wg::WgError::internal("no DNS in this test"));
        },
    };
}

// What the test routes report back to the test body.
struct Probe {
    std::atomic<int> slow_ms{0};
    std::atomic<bool> slow_started{false};
    std::atomic<int> slow_running{0};  // slow handlers that have started and not yet returned
    std::atomic<int> handled{0};
    std::atomic<int> slow_finished{0};
};

std::vector<api::Route> test_routes(Probe& probe) {
    using api::Request;
    using api::Response;
    return {
        {http::verb::get, "/protected", "protected", false, true,
         [&probe](Request&) {
             ++probe.handled;
             return api::ok("secret");
         }},
        {http::verb::post, "/json", "json", true, true,
         [&probe](Request& req) {
             ++probe.handled;
             auto body = api::v1::types::decode<api::v1::types::RouteBypass>(req.body);
             if (!body) return Response::framework(static_cast<http::status>(body.error().status));
             return api::ok(body->addr.size());
         }},
        {http::verb::get, "/throw", "throw", false, false,
         [](Request&) -> Response { throw std::runtime_error("handler blew up"); }},
        {http::verb::get, "/throw-any", "throw_any", false, false, [](Request&) -> Response { throw 42; }},
        {http::verb::get, "/slow", "slow", false, false,
         [&probe](Request&) {
             probe.slow_started = true;
             ++probe.slow_running;
             std::this_thread::sleep_for(std::chrono::milliseconds(probe.slow_ms.load()));
             --probe.slow_running;
             ++probe.slow_finished;
             return api::ok("slow");
         }},
        {http::verb::get, "/slow-key", "slow_key", false, true,
         [&probe](Request&) {
             probe.slow_started = true;
             ++probe.slow_running;
             std::this_thread::sleep_for(std::chrono::milliseconds(probe.slow_ms.load()));
             --probe.slow_running;
             ++probe.slow_finished;
             return api::ok("slow");
         }},
        {http::verb::get, "/echo/<x>", "echo", false, false, [](Request& req) { return api::ok(req.params.at(0)); }},
    };
}

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { hash_ = cheap_hash(kKey); }

    static api::ServerSettings quick_settings() {
        api::ServerSettings s;
        s.address = boost::asio::ip::make_address("127.0.0.1");
        s.port = 0;
        s.handle_signals = false;
        s.header_timeout = 1500ms;
        s.keep_alive = 1500ms;
        s.body_timeout = 10s;
        s.write_timeout = 10s;
        s.grace = 2000ms;
        s.mercy = 1000ms;
        return s;
    }

    void start(api::ServerSettings s = quick_settings(), const std::string& key_hash = hash_) {
        runtime_ = std::make_unique<api::Runtime>(2);
        config::Config cfg;
        cfg.api.apikey = key_hash;
        server_ = std::make_unique<api::ApiServer>(*runtime_, cfg, s, failing_backends());
        server_->add_stage("Test", [this](api::StageContext& ctx) -> std::expected<void, std::string> {
            ctx.state.put(std::make_shared<api::tokenauth::AuthKeyProvider>(
                api::tokenauth::AuthKeyProvider{ctx.config.api.apikey}));
            ctx.router.mount("/api/v1", api::v1::daemon_control_routes());
            ctx.router.mount("/test", test_routes(probe_));
            return {};
        });
        auto started = server_->start();
        ASSERT_TRUE(started) << started.error();
        ASSERT_NE(server_->port(), 0);
    }

    // The same order as the daemon: stop, join the runtime, then drop the server.
    void TearDown() override {
        if (server_) {
            server_->trigger_shutdown();
            server_->wait();
        }
        if (runtime_) runtime_->shutdown();
        server_.reset();
        runtime_.reset();
    }

    std::uint16_t port() const { return server_->port(); }

    void overrunning_handler_is_cut_off(const std::string& raw);

    std::optional<Reply> send(const std::string& raw, std::chrono::milliseconds timeout = 5000ms) {
        return testhttp::roundtrip(port(), raw, timeout);
    }

    static std::vector<std::pair<std::string, std::string>> with_key(
        std::vector<std::pair<std::string, std::string>> h = {}) {
        h.emplace_back("Authorization", std::string("Bearer ") + kKey);
        return h;
    }

    // {"addr":"aaa..."} of exactly `size` bytes.
    static std::string json_of_size(std::size_t size) {
        const std::string open = R"({"addr":")", close = R"("})";
        return open + std::string(size - open.size() - close.size(), 'a') + close;
    }

    static std::string chunked(const std::string& body, std::size_t chunk = 64 * 1024) {
        std::string out;
        char hex[32];
        for (std::size_t i = 0; i < body.size(); i += chunk) {
            const std::size_t n = std::min(chunk, body.size() - i);
            std::snprintf(hex, sizeof hex, "%zx\r\n", n);
            out += hex;
            out.append(body, i, n);
            out += "\r\n";
        }
        return out + "0\r\n\r\n";
    }

    inline static std::string hash_;
    Probe probe_;
    std::unique_ptr<api::Runtime> runtime_;
    std::unique_ptr<api::ApiServer> server_;
};

TEST_F(ServerTest, HeartbeatAndMyipNeedNoKey) {
    start();
    auto hb = send(request("GET", "/api/v1/heartbeat"));
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->status, 200);
    EXPECT_EQ(hb->header("content-type"), "application/json");
    EXPECT_EQ(hb->body, kHeartbeat);

    auto ip = send(request("GET", "/api/v1/myip"));
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->status, 200);
    EXPECT_EQ(ip->body, R"({"ipv4":"127.0.0.1","ipv6":"::ffff:127.0.0.1"})");

    auto fwd = send(request("GET", "/api/v1/myip", {{"X-Forwarded-For", "10.1.2.3, 8.8.4.4"}}));
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->body, R"({"ipv4":"8.8.4.4","ipv6":"::ffff:8.8.4.4"})");

    auto real = send(request("GET", "/api/v1/myip", {{"x-real-ip", "192.168.1.9"}}));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->body, R"({"ipv4":"192.168.1.9","ipv6":"::ffff:192.168.1.9"})");
}

TEST_F(ServerTest, NotFoundFormsFollowAccept) {
    start();
    const std::string json404 =
        "{\n  \"error\": {\n    \"code\": 404,\n    \"reason\": \"Not Found\",\n    \"description\": \"The requested "
        "resource could not be found.\"\n  }\n}";
    struct Case {
        const char* what;
        std::string raw;
        bool json;
    };
    const Case cases[] = {
        {"unknown path, JSON", request("GET", "/api/v1/nope", {{"Accept", "application/json"}}), true},
        {"unknown path, no Accept", request("GET", "/api/v1/nope"), false},
        {"unknown path, HTML preferred", request("GET", "/nope", {{"Accept", "text/html, application/json;q=0.9"}}),
         false},
        {"known path, other method", request("PUT", "/api/v1/heartbeat", {{"Accept", "application/json"}}), true},
        {"known path, DELETE", request("DELETE", "/api/v1/heartbeat"), false},
        {"JSON route without Content-Type",
         request("POST", "/test/json", with_key({{"Accept", "application/json"}}), R"({"addr":"x"})"), true},
        {"JSON route with text/plain",
         request("POST", "/test/json", with_key({{"Content-Type", "text/plain"}, {"Accept", "application/json"}}),
                 R"({"addr":"x"})"),
         true},
        {"JSON route, GET", request("GET", "/test/json", with_key({{"Content-Type", "application/json"}})), false},
    };
    for (const auto& c : cases) {
        auto r = send(c.raw);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 404) << c.what;
        if (c.json) {
            EXPECT_EQ(r->header("content-type"), "application/json") << c.what;
            EXPECT_EQ(r->body, json404) << c.what;
        } else {
            EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8") << c.what;
            EXPECT_NE(r->body.find("The requested resource could not be found."), std::string::npos) << c.what;
        }
    }
    EXPECT_EQ(probe_.handled, 0);
}

TEST_F(ServerTest, JsonContentTypeMatchesIgnoringCaseAndParameters) {
    start();
    for (const char* ct : {"application/json", "Application/JSON; charset=utf-8", "APPLICATION/JSON;charset=UTF-8"}) {
        auto r = send(request("POST", "/test/json", with_key({{"Content-Type", ct}}), R"({"addr":"abc"})"));
        ASSERT_TRUE(r) << ct;
        EXPECT_EQ(r->status, 200) << ct;
        EXPECT_EQ(r->body, R"({"status":"ok","data":3})") << ct;
    }
}

TEST_F(ServerTest, AuthorizationHeaderForms) {
    start();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::string key = kKey;
    const Case cases[] = {
        {"Bearer and key", {{"Authorization", "Bearer " + key}}, 200},
        {"key alone", {{"Authorization", key}}, 200},
        {"header name in lower case", {{"authorization", key}}, 200},
        {"no header", {}, 401},
        {"empty value", {{"Authorization", ""}}, 401},
        {"two spaces after Bearer", {{"Authorization", "Bearer  " + key}}, 401},
        {"lower-case bearer", {{"Authorization", "bearer " + key}}, 401},
        {"Bearer without space", {{"Authorization", "Bearer" + key}}, 401},
        {"Bearer twice", {{"Authorization", "Bearer Bearer " + key}}, 401},
        {"wrong key", {{"Authorization", "Bearer nope"}}, 401},
        {"key with trailing blank", {{"Authorization", key + " x"}}, 401},
        {"two headers, both correct", {{"Authorization", key}, {"Authorization", key}}, 401},
        {"two headers, one correct", {{"Authorization", "wrong"}, {"Authorization", key}}, 401},
        {"two headers, different case", {{"Authorization", key}, {"AUTHORIZATION", key}}, 401},
    };
    for (const auto& c : cases) {
        auto r = send(request("GET", "/test/protected", c.headers));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(r->body, R"({"status":"ok","data":"secret"})") << c.what;
        }
    }
    EXPECT_EQ(probe_.handled, 3);
}

TEST_F(ServerTest, BadKeyIsAnsweredBeforeAnyBodyIsRead) {
    start();
    // The body is announced but never sent: a server that read it first would wait for the body
    // timeout (10 s here) instead of answering.
    Conn c(port());
    ASSERT_TRUE(c.send(request("POST", "/test/json",
                               {{"Authorization", "wrong"},
                                {"Content-Type", "application/json"},
                                {"Content-Length", "100000000000"},
                                {"Accept", "application/json"}})));
    auto r = c.read_reply(3000ms);
    ASSERT_TRUE(r) << "no answer while the body is outstanding";
    EXPECT_EQ(r->status, 401);
    EXPECT_NE(r->body.find("\"code\": 401"), std::string::npos);
    // The unread body makes the connection unusable: it must be closed, not reused.
    EXPECT_TRUE(c.closed_within(3000ms));
    EXPECT_EQ(probe_.handled, 0);

    // Wrong key with a malformed body: still the key's answer.
    auto bad = send(request("POST", "/test/json",
                            {{"Authorization", "wrong"}, {"Content-Type", "application/json"}}, "{{{"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
}

TEST_F(ServerTest, BodyLimitIsOneMebibyte) {
    start();
    const auto json_key = with_key({{"Content-Type", "application/json"}});

    // Refused on the announced length alone, before the body is sent.
    Conn announced(port());
    ASSERT_TRUE(announced.send(request("POST", "/test/json",
                                       with_key({{"Content-Type", "application/json"},
                                                 {"Content-Length", std::to_string(kMiB + 1)}}))));
    auto r1 = announced.read_reply(3000ms);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 413);

    auto exact = send(request("POST", "/test/json", json_key, json_of_size(kMiB)));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->status, 200);
    EXPECT_EQ(exact->body, R"({"status":"ok","data":)" + std::to_string(kMiB - 11) + "}");

    auto chunked_over = send(request("POST", "/test/json", with_key({{"Content-Type", "application/json"},
                                                                     {"Transfer-Encoding", "chunked"}})) +
                             chunked(json_of_size(kMiB + 1)));
    ASSERT_TRUE(chunked_over);
    EXPECT_EQ(chunked_over->status, 413);

    auto chunked_exact = send(request("POST", "/test/json", with_key({{"Content-Type", "application/json"},
                                                                      {"Transfer-Encoding", "chunked"}})) +
                              chunked(json_of_size(kMiB)));
    ASSERT_TRUE(chunked_exact);
    EXPECT_EQ(chunked_exact->status, 200);

    EXPECT_EQ(probe_.handled, 2);
}

TEST_F(ServerTest, ExpectContinueOnlyAfterTheGuardsPass) {
    start();
    const std::string body = R"({"addr":"abc"})";
    auto head = [&](const std::string& key, std::size_t length) {
        return request("POST", "/test/json",
                       {{"Authorization", key},
                        {"Content-Type", "application/json"},
                        {"Expect", "100-continue"},
                        {"Content-Length", std::to_string(length)}});
    };

    Conn good(port());
    ASSERT_TRUE(good.send(head(kKey, body.size())));
    auto interim = good.read_reply(3000ms);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(good.send(body));
    auto final_reply = good.read_reply(3000ms);
    ASSERT_TRUE(final_reply);
    EXPECT_EQ(final_reply->status, 200);
    EXPECT_EQ(final_reply->body, R"({"status":"ok","data":3})");

    // Refusals come straight away, without inviting the body.
    for (const auto& [key, length, status] :
         {std::tuple{std::string("wrong"), body.size(), 401}, std::tuple{std::string(kKey), kMiB + 1, 413}}) {
        Conn c(port());
        ASSERT_TRUE(c.send(head(key, length)));
        auto r = c.read_reply(3000ms);
        ASSERT_TRUE(r) << status;
        EXPECT_EQ(r->status, status);
    }
}

// A protected request whose body came with its header is checked, decoded and handled without
// a pass through the I/O thread; one whose body is still on its way is read after the check.
// Both answer alike, and neither reads into the request behind it.
TEST_F(ServerTest, ProtectedRequestsAnswerAlikeWhetherTheBodyIsAtHandOrStillComing) {
    start();
    const std::string json = R"({"addr":"abcd"})";
    const std::string next = request("GET", "/test/echo/next");
    struct Case {
        const char* what;
        std::string head;
        std::string body;
        bool body_later;
        int status;
        std::string answer;
        bool keeps_connection;  // the request behind it is answered too
    };
    auto post = [&](const std::string& key) {
        return request("POST", "/test/json",
                       {{"Authorization", "Bearer " + key},
                        {"Content-Type", "application/json"},
                        {"Content-Length", std::to_string(json.size())}});
    };
    const auto get_with_body = request("GET", "/test/protected", with_key({{"Content-Length", "5"}}));
    const Case cases[] = {
        {"JSON body with its header", post(kKey), json, false, 200, R"({"status":"ok","data":4})", true},
        {"JSON body later", post(kKey), json, true, 200, R"({"status":"ok","data":4})", true},
        {"wrong key, body with its header", post("wrong"), json, false, 401, "", false},
        {"wrong key, body later", post("wrong"), json, true, 401, "", false},
        // A route that takes no body leaves it unread, so the connection cannot go on.
        {"body on a route without one", get_with_body, "hello", false, 200, R"({"status":"ok","data":"secret"})",
         false},
    };
    for (const auto& c : cases) {
        Conn conn(port());
        if (c.body_later) {
            ASSERT_TRUE(conn.send(c.head)) << c.what;
            std::this_thread::sleep_for(100ms);
            (void)conn.send(c.body + next);  // may find the connection closed already
        } else {
            ASSERT_TRUE(conn.send(c.head + c.body + next)) << c.what;
        }
        auto r = conn.read_reply();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r->body, c.answer) << c.what;
        }
        if (c.keeps_connection) {
            auto behind = conn.read_reply();
            ASSERT_TRUE(behind) << c.what;
            EXPECT_EQ(behind->body, R"({"status":"ok","data":"next"})") << c.what;
        } else {
            EXPECT_TRUE(conn.closed_within(3000ms)) << c.what;
        }
    }
    EXPECT_EQ(probe_.handled, 3);
}

TEST_F(ServerTest, MalformedBodiesWithTheRightKey) {
    start();
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"not JSON", "hello", 400},
        {"truncated", R"({"addr":"x")", 400},
        {"empty body", "", 400},
        {"invalid UTF-8 in a string", "{\"addr\":\"\xC3\x28\"}", 400},
        {"lone continuation byte", "{\"addr\":\"\x80\"}", 400},
        {"wrong member type", R"({"addr":5})", 422},
        {"missing member", R"({})", 422},
        {"top level not an object", R"("addr")", 422},
    };
    for (const auto& c : cases) {
        auto h = with_key({{"Content-Type", "application/json"}, {"Accept", "application/json"}});
        if (c.body.empty()) h.emplace_back("Content-Length", "0");
        auto r = send(request("POST", "/test/json", h, c.body));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        EXPECT_NE(r->body.find("\"code\": " + std::to_string(c.status)), std::string::npos) << c.what;
    }
}

TEST_F(ServerTest, ThrowingHandlerGets500AndServerKeepsServing) {
    start();
    for (const char* target : {"/test/throw", "/test/throw-any"}) {
        Conn c(port());
        ASSERT_TRUE(c.send(request("GET", target, {{"Accept", "application/json"}})));
        auto r = c.read_reply();
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 500) << target;
        EXPECT_NE(r->body.find("Internal Server Error"), std::string::npos) << target;
        // Same connection still usable.
        ASSERT_TRUE(c.send(request("GET", "/api/v1/heartbeat")));
        auto after = c.read_reply();
        ASSERT_TRUE(after) << target;
        EXPECT_EQ(after->status, 200) << target;
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(request("GET", "/test/throw")));
    auto hb = send(request("GET", "/api/v1/heartbeat"));
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->body, kHeartbeat);
}

TEST_F(ServerTest, PathParametersArrivePercentDecoded) {
    start();
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/test/echo/plain", 200, R"({"status":"ok","data":"plain"})"},
        {"/test/echo/a%2Fb%20c", 200, R"({"status":"ok","data":"a/b c"})"},
        {"/test/echo/ab%2Bc%3D%3D", 200, R"({"status":"ok","data":"ab+c=="})"},
        {"/test/echo/caf%C3%A9?q=1", 200, "{\"status\":\"ok\",\"data\":\"caf\xC3\xA9\"}"},
        {"/test/echo/%22q%22", 200, R"({"status":"ok","data":"\"q\""})"},
        {"/test/echo/%ff", 200, "{\"status\":\"ok\",\"data\":\"\xEF\xBF\xBD\"}"},
        {"/test/echo/%zz", 200, R"({"status":"ok","data":"%zz"})"},
        {"/test/echo/a/b", 404, nullptr},
        {"/test/echo/", 404, nullptr},
    };
    for (const auto& c : cases) {
        auto r = send(request("GET", c.target));
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        if (c.body) {
            EXPECT_EQ(r->body, c.body) << c.target;
        }
    }
}

TEST_F(ServerTest, MalformedRequestLinesAre400AndClosed) {
    start();
    const std::string cases[] = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET /api/v1/heartbeat\r\n\r\n",
        "GET /api/v1/heartbeat HTTP/1.1 extra\r\nHost: x\r\n\r\n",
        "GET /api/v1/heartbeat FTP/1.1\r\nHost: x\r\n\r\n",
        "G(T /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\n\r\n",
        std::string("GET /api/v1/hea\0rtbeat HTTP/1.1\r\nHost: x\r\n\r\n", 44),
        "GET /api/v1/heartbeat HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
        "GET /api/v1/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    };
    for (const auto& raw : cases) {
        Conn c(port());
        ASSERT_TRUE(c.send(raw));
        auto r = c.read_reply(3000ms);
        ASSERT_TRUE(r) << testing::PrintToString(raw);
        EXPECT_EQ(r->status, 400) << testing::PrintToString(raw);
        EXPECT_TRUE(c.closed_within(3000ms)) << testing::PrintToString(raw);
    }
    auto hb = send(request("GET", "/api/v1/heartbeat"));
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->status, 200);
}

TEST_F(ServerTest, OversizedHeaderIsRefusedAndClosed) {
    start();
    Conn c(port());
    ASSERT_TRUE(c.send(request("GET", "/api/v1/heartbeat", {{"X-Filler", std::string(64 * 1024, 'x')}})));
    auto r = c.read_reply(3000ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 431 || r->status == 400) << r->status;
    EXPECT_TRUE(c.closed_within(3000ms));

    // Many small fields adding up past the limit.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 2000; ++i) many.emplace_back("X-F" + std::to_string(i), "0123456789");
    auto r2 = send(request("GET", "/api/v1/heartbeat", many));
    ASSERT_TRUE(r2);
    EXPECT_TRUE(r2->status == 431 || r2->status == 400) << r2->status;
}

TEST_F(ServerTest, FloodOfIdleConnectionsDoesNotStarveOthers) {
    auto s = quick_settings();
    s.header_timeout = 1000ms;
    start(s);
    std::vector<Conn> idle;
    for (int i = 0; i < 300; ++i) {
        idle.emplace_back(port());
        ASSERT_TRUE(idle.back().ok()) << i;
    }
    auto hb = send(request("GET", "/api/v1/heartbeat"));
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->status, 200);

    // The header timeout reaps them all.
    for (std::size_t i = 0; i < idle.size(); ++i) ASSERT_TRUE(idle[i].closed_within(5000ms)) << i;
}

TEST_F(ServerTest, SlowHeaderIsCutAtTheHeaderTimeout) {
    auto s = quick_settings();
    s.header_timeout = 800ms;
    start(s);
    // Each byte arrives well inside any per-read timeout, but the header as a whole never does.
    const std::string raw = request("GET", "/api/v1/heartbeat", {{"X-Pad", std::string(40, 'p')}});
    Conn c(port());
    ASSERT_TRUE(c.ok());
    const auto begin = testhttp::Clock::now();
    bool closed = false;
    std::size_t sent = 0;
    for (; sent < raw.size() && !closed; ++sent) {
        if (!c.send(std::string_view(raw).substr(sent, 1))) break;
        closed = c.closed_within(100ms);
    }
    const auto elapsed = testhttp::Clock::now() - begin;
    EXPECT_LT(sent, raw.size()) << "the whole header went through";
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(c.pending().find(" 200 "), std::string::npos) << c.pending();
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsThenClosesWhenIdle) {
    auto s = quick_settings();
    s.keep_alive = 800ms;
    start(s);
    Conn c(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(request("GET", "/api/v1/heartbeat"))) << i;
        auto r = c.read_reply();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, 200) << i;
        EXPECT_NE(r->header("connection"), "close") << i;
        std::this_thread::sleep_for(100ms);
    }
    // Pipelined: two requests in one write, two answers in order.
    ASSERT_TRUE(c.send(request("GET", "/test/echo/one") + request("GET", "/test/echo/two")));
    auto a = c.read_reply(), b = c.read_reply();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, R"({"status":"ok","data":"one"})");
    EXPECT_EQ(b->body, R"({"status":"ok","data":"two"})");

    EXPECT_TRUE(c.closed_within(4000ms)) << "idle keep-alive connection left open";

    // HTTP/1.0 without keep-alive: one answer, then close.
    Conn old(port());
    ASSERT_TRUE(old.send("GET /api/v1/heartbeat HTTP/1.0\r\n\r\n"));
    auto r = old.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(old.closed_within(1000ms));
}

TEST_F(ServerTest, ShutdownWithoutConnectionsReturnsPromptly) {
    start();
    server_->trigger_shutdown();
    server_->trigger_shutdown();  // later triggers change nothing
    auto done = std::async(std::launch::async, [this] { server_->wait(); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(server_->stopping());
}

TEST_F(ServerTest, ShutdownFinishesInFlightRequestsAndDropsIdleOnes) {
    auto s = quick_settings();
    s.keep_alive = 30s;  // so only the shutdown can explain the idle connection closing
    s.header_timeout = 30s;
    start(s);
    Conn idle_after_request(port());
    ASSERT_TRUE(idle_after_request.send(request("GET", "/api/v1/heartbeat")));
    ASSERT_TRUE(idle_after_request.read_reply());
    Conn never_spoke(port());
    ASSERT_TRUE(never_spoke.ok());

    probe_.slow_ms = 1000;
    Conn busy(port());
    ASSERT_TRUE(busy.send(request("GET", "/test/slow")));
    while (!probe_.slow_started) std::this_thread::sleep_for(5ms);

    server_->trigger_shutdown();
    EXPECT_TRUE(idle_after_request.closed_within(1000ms));
    EXPECT_TRUE(never_spoke.closed_within(1000ms));
    // No new connections once shutting down.
    {
        Conn late(port());
        EXPECT_TRUE(!late.ok() || !late.send(request("GET", "/api/v1/heartbeat")) || !late.read_reply(1000ms));
    }

    auto r = busy.read_reply(3000ms);
    ASSERT_TRUE(r) << "in-flight request lost its answer";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"ok","data":"slow"})");
    EXPECT_EQ(r->header("connection"), "close");

    auto done = std::async(std::launch::async, [this] { server_->wait(); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// A handler that overruns the grace and mercy periods does not hold up the stop; its connection
// is closed at the end of mercy. A protected route's answer is written by the handler's own
// thread when it is done: after the forced close it must write nothing, anywhere.
void ServerTest::overrunning_handler_is_cut_off(const std::string& raw) {
    auto s = quick_settings();
    s.grace = 300ms;
    s.mercy = 300ms;
    start(s);
    probe_.slow_ms = 1500;
    Conn busy(port());
    ASSERT_TRUE(busy.send(raw));
    while (!probe_.slow_started) std::this_thread::sleep_for(5ms);

    const auto begin = testhttp::Clock::now();
    server_->trigger_shutdown();
    auto done = std::async(std::launch::async, [this] { server_->wait(); });
    EXPECT_EQ(done.wait_for(1400ms), std::future_status::ready) << "wait() outlived grace + mercy";
    EXPECT_LT(testhttp::Clock::now() - begin, 1400ms);
    EXPECT_TRUE(busy.closed_within(3000ms));
    EXPECT_TRUE(busy.pending().empty()) << "an answer after the forced close: " << busy.pending();
    // The handler ends on the pool while the runtime still runs, and finds its connection closed.
    const auto deadline = testhttp::Clock::now() + 5000ms;
    while (probe_.slow_finished == 0 && testhttp::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

TEST_F(ServerTest, ShutdownIsBoundedEvenWhenAHandlerOverruns) {
    overrunning_handler_is_cut_off(request("GET", "/test/slow"));
    EXPECT_EQ(probe_.slow_finished, 1);
}

TEST_F(ServerTest, ShutdownIsBoundedEvenWhenAProtectedHandlerOverruns) {
    overrunning_handler_is_cut_off(request("GET", "/test/slow-key", with_key()));
    EXPECT_EQ(probe_.slow_finished, 1);
}

// Refused connections are counted, and the count goes out at most once a period.
TEST(LogThrottle, OneLineAPeriodCarryingTheCount) {
    using namespace std::chrono;
    const auto t0 = api::LogThrottle::Clock::time_point{} + hours(1);
    api::LogThrottle throttle(seconds(1));
    struct Step {
        milliseconds at;
        bool flush;  // a flush instead of an event
        std::optional<std::uint64_t> logged;
    };
    const Step steps[] = {
        {0ms, false, 1},           // the first event is logged at once
        {10ms, false, {}},         // held back...
        {500ms, false, {}},
        {999ms, true, {}},         // ...until a period has passed
        {1000ms, true, 2},         // the held-back pair
        {1001ms, true, {}},        // nothing held
        {1500ms, false, {}},       // within a period of the last line
        {2500ms, false, 2},        // a period later: this one and the one held
        {9000ms, false, 1},
    };
    for (const auto& step : steps) {
        const auto now = t0 + step.at;
        const auto logged = step.flush ? throttle.flush(now) : throttle.note(now);
        EXPECT_EQ(logged, step.logged) << "at " << step.at.count() << " ms";
    }
    EXPECT_FALSE(throttle.holding());
    throttle.note(t0 + 9100ms);
    EXPECT_EQ(throttle.drain(), 1u);  // what a stopping server reports regardless of the period
    EXPECT_EQ(throttle.drain(), std::nullopt);
}

TEST_F(ServerTest, ConnectionLimitIsLoggedOncePerSecondWithTheCount) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    spdlog::default_logger()->sinks().push_back(sink);
    struct Unhook {
        ~Unhook() { spdlog::default_logger()->sinks().pop_back(); }
    } unhook;
    auto s = quick_settings();
    s.max_connections = 1;
    s.keep_alive = 30s;
    start(s);

    // The one place is held by a request in progress: an idle holder would make room instead.
    probe_.slow_ms = 3000;
    Conn holder(port());
    ASSERT_TRUE(holder.send(request("GET", "/test/slow")));
    while (probe_.slow_running == 0) std::this_thread::sleep_for(5ms);
    constexpr int kRefused = 25;
    const auto begin = testhttp::Clock::now();
    for (int i = 0; i < kRefused; ++i) {
        Conn c(port());
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(c.closed_within(3000ms)) << i;
    }
    // Every refusal is counted once, within a few lines however the refusals fell into periods.
    auto counted = [&] {
        std::vector<std::uint64_t> counts;
        static const std::regex line("Connection limit of 1 reached; refused ([0-9]+) connections?");
        for (const auto& text : sink->last_formatted()) {
            std::smatch m;
            if (std::regex_search(text, m, line)) counts.push_back(std::stoull(m[1]));
        }
        return counts;
    };
    std::uint64_t total = 0;
    std::vector<std::uint64_t> counts;
    for (int i = 0; i < 40 && total < kRefused; ++i) {
        std::this_thread::sleep_for(100ms);
        counts = counted();
        total = 0;
        for (auto n : counts) total += n;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(testhttp::Clock::now() - begin).count();
    EXPECT_EQ(total, static_cast<std::uint64_t>(kRefused));
    EXPECT_GE(counts.size(), 1u);
    EXPECT_LE(counts.size(), static_cast<std::size_t>(seconds) + 2);
    // The connection that was let in still works.
    auto slow = holder.read_reply();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 200);
    ASSERT_TRUE(holder.send(request("GET", "/api/v1/heartbeat")));
    auto r = holder.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}


// Status of one heartbeat on a held connection; 0 when it got no answer.
int heartbeat(Conn& c) {
    if (!c.send(request("GET", "/api/v1/heartbeat"))) return 0;
    auto r = c.read_reply(3000ms);
    return r ? r->status : 0;
}

// A client holding the limit's worth of keep-alive connections, each kept warm with heartbeats,
// must not lock everyone else out: at the limit the connection idle longest makes room.
TEST_F(ServerTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
    auto s = quick_settings();
    s.max_connections = 4;
    s.keep_alive = 30s;
    s.header_timeout = 30s;
    start(s);
    // A pause between heartbeats, so that the order in which they went idle is beyond doubt.
    auto beat = [](Conn& c) {
        const int status = heartbeat(c);
        std::this_thread::sleep_for(30ms);
        return status;
    };
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) {
        held.emplace_back(port());
        ASSERT_EQ(beat(held.back()), 200) << i;
    }
    // Opened first, but beaten since: the longest idle is now held[1].
    for (int i : {1, 2, 3, 0}) ASSERT_EQ(beat(held[i]), 200) << i;

    Conn fresh(port());
    EXPECT_EQ(beat(fresh), 200) << "refused although every connection was idle";
    EXPECT_TRUE(held[1].closed_within(3000ms)) << "the longest idle connection is still open";
    EXPECT_TRUE(held[1].pending().empty()) << held[1].pending();
    for (int i : {0, 2, 3}) EXPECT_EQ(beat(held[i]), 200) << i;

    // A newcomer counts like any other: it is now the longest idle, and the next one replaces it.
    Conn next(port());
    EXPECT_EQ(beat(next), 200);
    EXPECT_TRUE(fresh.closed_within(3000ms));
    for (int i : {0, 2, 3}) EXPECT_EQ(beat(held[i]), 200) << i;
}

// Only connections between requests make room: one whose request is being handled (on the pool,
// or with its answer written from there) or is still arriving keeps its place, and with every
// place taken that way a newcomer is refused.
TEST_F(ServerTest, AtTheLimitBusyConnectionsKeepTheirPlaces) {
    auto s = quick_settings();
    s.max_connections = 4;
    s.keep_alive = 30s;
    s.header_timeout = 30s;
    start(s);
    probe_.slow_ms = 1500;
    const std::string half = "GET /api/v1/heartbeat HTTP/1.1\r\nHo";
    std::vector<Conn> held;
    for (const auto& raw : {request("GET", "/test/slow"), request("GET", "/test/slow"),
                            request("GET", "/test/slow-key", with_key()), half}) {
        held.emplace_back(port());
        ASSERT_TRUE(held.back().send(raw));
    }
    while (probe_.slow_running < 3) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // for the half header to be in the server's hands

    Conn refused(port());
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused.closed_within(3000ms)) << "admitted past the limit";
    EXPECT_TRUE(refused.pending().empty()) << refused.pending();

    ASSERT_TRUE(held[3].send("st: test\r\n\r\n"));
    for (std::size_t i = 0; i < held.size(); ++i) {
        auto r = held[i].read_reply(5000ms);
        ASSERT_TRUE(r) << "held[" << i << "] lost its request";
        EXPECT_EQ(r->status, 200) << i;
    }
}

// A protected request whose client left while its key check waited for a place costs no Argon2
// work and runs no handler: the check is dropped before it starts. Each client here sends and
// leaves at once, so nearly every check finds its client gone.
TEST_F(ServerTest, KeyChecksOfClientsThatLeftAreDropped) {
    std::atomic<int> checks{0};
    auto s = quick_settings();
    s.on_key_check = [&checks] { ++checks; };
    // A check that costs something, so that a queue of them would show.
    start(s, cheap_hash(kKey, 16 * 1024 * 1024));
    const std::string right = request("GET", "/test/protected", with_key());
    // What a check ahead in the queue costs, roughly: one request on a quiet server.
    const auto t0 = testhttp::Clock::now();
    auto alone = send(right);
    const auto one_check = testhttp::Clock::now() - t0;
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->status, 200);

    struct Case {
        const char* what;
        std::string raw;
        int clients;
        bool reset;  // leave with a reset instead of a close
    };
    const Case cases[] = {
        {"wrong key", request("GET", "/test/protected", {{"Authorization", "Bearer wrong"}}), 500, false},
        {"wrong key, reset", request("GET", "/test/protected", {{"Authorization", "Bearer wrong"}}), 100, true},
        {"right key", right, 100, false},
        {"body still to come",
         request("POST", "/test/json",
                 with_key({{"Content-Type", "application/json"}, {"Content-Length", "14"}, {"Expect", "100-continue"}})),
         100, false},
    };
    for (const auto& c : cases) {
        checks = 0;
        probe_.handled = 0;
        for (int i = 0; i < c.clients; ++i) {
            Conn leaving(port());
            ASSERT_TRUE(leaving.ok() && leaving.send(c.raw)) << c.what << ", client " << i;
            if (c.reset) {
                const linger abort{1, 0};
                ::setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        }
        // Answered behind only the checks that were not dropped, with room to spare.
        const auto begin = testhttp::Clock::now();
        auto r = send(right, 60s);
        const auto waited = testhttp::Clock::now() - begin;
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 200) << c.what;
        std::this_thread::sleep_for(200ms);  // checks that reached the queue after that request
        const int ran = checks - 1;
        EXPECT_LT(ran, c.clients / 10) << c.what;
        EXPECT_LT(probe_.handled - 1, c.clients / 10) << c.what;
        EXPECT_LT(waited, one_check * (ran + 2) + 1s) << c.what << ": " << ran << " checks ran";
    }
}

// HEAD is GET without the body: the same status and headers, Content-Length included, and
// nothing after them, so the next answer on the connection is read as what it is.
TEST_F(ServerTest, HeadAnswersAsGetWithoutTheBodyAndTheConnectionGoesOn) {
    start();
    struct Case {
        const char* what;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {"route without a key", "/api/v1/heartbeat", {}, 200},
        {"unknown path", "/api/v1/nope", {}, 404},
        {"unknown path, JSON error", "/api/v1/nope", {{"Accept", "application/json"}}, 404},
        {"protected route without the key", "/test/protected", {}, 401},
        {"protected route with the key", "/test/protected", with_key(), 200},
        {"route that takes only POST", "/test/json", with_key({{"Content-Type", "application/json"}}), 404},
        {"handler on the pool that throws", "/test/throw", {}, 500},
    };
    Conn c(port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(request("HEAD", k.target, k.headers))) << k.what;
        auto head = c.read_reply(3000ms, true);
        ASSERT_TRUE(head) << k.what;
        ASSERT_TRUE(c.send(request("GET", k.target, k.headers))) << k.what;
        auto get = c.read_reply(3000ms);
        ASSERT_TRUE(get) << k.what;
        EXPECT_EQ(head->status, k.status) << k.what;
        EXPECT_EQ(get->status, k.status) << k.what;
        EXPECT_EQ(head->headers, get->headers) << k.what;
        EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size())) << k.what;
        EXPECT_FALSE(get->body.empty()) << k.what;
    }
    // Nothing stray after the last answer, and the connection still serves.
    EXPECT_FALSE(c.closed_within(200ms));
    EXPECT_TRUE(c.pending().empty()) << c.pending();
    ASSERT_TRUE(c.send(request("GET", "/api/v1/heartbeat")));
    auto last = c.read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, kHeartbeat);
    EXPECT_EQ(probe_.handled, 2);  // the protected handler ran for HEAD as for GET
}

}  // namespace

// Shutdown triggered from several threads at once while requests end around the grace and mercy
// deadlines, and wait() called from several threads: the stop timers are touched by one thread
// only. Meant for ThreadSanitizer (scripts/test-tsan).
TEST_F(ServerTest, StopTimersRaceFreeWhenTriggeredFromEverywhere) {
    const int slow_ms[] = {0, 5, 10, 15, 20, 25, 30, 35, 45, 60};
    api::Runtime runtime(2);  // one for every round: a stopped server leaves it to its owner
    for (int round = 0; round < 10; ++round) {
        Probe probe;
        probe.slow_ms = slow_ms[round];
        config::Config cfg;
        cfg.api.apikey = hash_;
        auto s = quick_settings();
        s.grace = 15ms;
        s.mercy = 15ms;
        api::ApiServer server(runtime, cfg, s, failing_backends());
        server.add_stage("Test", [&probe](api::StageContext& ctx) -> std::expected<void, std::string> {
            ctx.router.mount("/test", test_routes(probe));
            return {};
        });
        ASSERT_TRUE(server.start());
        std::vector<Conn> busy;
        for (int i = 0; i < 3; ++i) {
            busy.emplace_back(server.port());
            ASSERT_TRUE(busy.back().send(request("GET", "/test/slow")));
        }
        while (!probe.slow_started) std::this_thread::sleep_for(1ms);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&server] {
                server.trigger_shutdown();
                server.wait();
            });
        server.wait();
        for (auto& t : threads) t.join();
    }
    runtime.shutdown();
}

// A server dropped while its runtime still runs (no join first) must outlive everything that can
// still reach it: the shutdown-receiver task, stop timers and sessions closed by force.
TEST_F(ServerTest, DroppedWhileItsRuntimeRunsLeavesNothingBehind) {
    api::Runtime runtime(2);  // one for every round: the receiver task of each runs on its pool
    for (int round = 0; round < 10; ++round) {
        auto rx = std::make_shared<core::ShutdownChannel>();
        std::optional<testhttp::Conn> idle;
        {
            config::Config cfg;
            cfg.api.apikey = hash_;
            auto s = quick_settings();
            s.grace = 50ms;
            s.mercy = 50ms;
            api::ApiServer server(runtime, cfg, s, failing_backends(), rx);
            server.add_stage("Test", [](api::StageContext& ctx) -> std::expected<void, std::string> {
                ctx.router.mount("/api/v1", api::v1::daemon_control_routes());
                return {};
            });
            ASSERT_TRUE(server.start());
            idle.emplace(server.port());
            ASSERT_TRUE(idle->ok());
            if (round % 2) rx->send();  // half the rounds stop through the receiver
        }
        rx->send();
    }
    runtime.shutdown();
}

// One runtime hosts one server after another: a stopped server leaves the runtime's pools to their
// owner, so the next one still has its keys checked and its handlers run there.
TEST_F(ServerTest, OneRuntimeHostsTwoServersOneAfterTheOther) {
    api::Runtime runtime(2);
    for (int round = 0; round < 2; ++round) {
        Probe probe;
        config::Config cfg;
        cfg.api.apikey = hash_;
        api::ApiServer server(runtime, cfg, quick_settings(), failing_backends());
        server.add_stage("Test", [&probe](api::StageContext& ctx) -> std::expected<void, std::string> {
            ctx.state.put(std::make_shared<api::tokenauth::AuthKeyProvider>(
                api::tokenauth::AuthKeyProvider{ctx.config.api.apikey}));
            ctx.router.mount("/test", test_routes(probe));
            return {};
        });
        ASSERT_TRUE(server.start()) << "round " << round;
        auto secret = testhttp::roundtrip(server.port(), request("GET", "/test/protected", with_key()), 5000ms);
        ASSERT_TRUE(secret) << "round " << round;
        EXPECT_EQ(secret->status, 200) << "round " << round;
        auto slow = testhttp::roundtrip(server.port(), request("GET", "/test/slow"), 5000ms);
        ASSERT_TRUE(slow) << "round " << round;
        EXPECT_EQ(slow->status, 200) << "round " << round;
        server.trigger_shutdown();
        server.wait();
    }
    runtime.shutdown();
}
