#pragma once
// The whole control API in-process: the daemon's own start-up stages on a small runtime, bound to
// 127.0.0.1 on a free port, with the fake tunnel backend behind it. Requests go over loopback
// through the raw client of test_http.hpp, or straight into a route's handler with invoke().
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cctype>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/server.hpp"
#include "api/stages.hpp"
#include "api/v1/ip_store.hpp"
#include "api/v1/stores.hpp"
#include "metrics/prometheus_store.hpp"
#include "api_fake_backend.hpp"
#include "test_http.hpp"

namespace apitest {

inline constexpr const char* kApiKey = "correct horse battery staple";

// The cheapest Argon2id libsodium makes (one pass, 8 KiB), so each protected request costs
// microseconds instead of the production hash's deliberate delay.
inline std::string cheap_hash(std::string_view key) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str_alg(out.data(), key.data(), key.size(), 1, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("crypto_pwhash_str_alg failed");
    return out.data();
}

struct HarnessOptions {
    unsigned workers = 2;
    // Smaller address pools (last IPv4 number, last IPv6 number) to reach exhaustion.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> pool;
    // The stop timers: the grace period for requests in progress, then the last chance.
    std::chrono::milliseconds grace{2000}, mercy{3000};
    // Real tunnels in place of the fake world (root tests).
    std::optional<api::Backends> backends;
    // Tunnel healing's timings (tests shrink the pauses and the check period).
    std::optional<api::HealingSettings> healing;
    // How often an idle event stream gets a comment line, and handshakes are read for streams.
    std::optional<std::chrono::milliseconds> event_keep_alive;
    std::optional<std::chrono::milliseconds> handshake_read_every;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class ApiHarness {
public:
    explicit ApiHarness(HarnessOptions options = {}) : world_(std::make_shared<FakeWorld>()) {
        static const std::string hash = cheap_hash(kApiKey);
        runtime_ = std::make_unique<api::Runtime>(options.workers);
        config::Config cfg;
        cfg.api.apikey = hash;
        api::ServerSettings settings;
        settings.address = boost::asio::ip::make_address("127.0.0.1");
        settings.port = 0;
        settings.handle_signals = false;
        settings.grace = options.grace;
        settings.mercy = options.mercy;
        if (options.healing) settings.healing = *options.healing;
        if (options.event_keep_alive) settings.event_keep_alive = *options.event_keep_alive;
        if (options.handshake_read_every) settings.handshake_read_every = *options.handshake_read_every;
        server_ = std::make_unique<api::ApiServer>(*runtime_, cfg, settings,
                                                  options.backends ? *options.backends : world_->backends());
        api::add_standard_stages(*server_);
        // Runs after "API" and queues a stage that runs after "API v1", where the stores exist.
        server_->add_stage("Test", [this, options](api::StageContext& ctx) -> std::expected<void, std::string> {
            ctx.server.add_stage("Test stores", [this, options](api::StageContext& c) -> std::expected<void, std::string> {
                // A registry of its own per harness: the process-wide one would carry counters
                // from one test into the next.
                c.state.put(std::make_shared<metrics::PrometheusStore>(metrics_));
                if (options.pool)
                    c.state.put(std::make_shared<api::v1::types::IpStore>(options.pool->first, options.pool->second));
                return {};
            });
            return {};
        });
        spdlog::set_level(spdlog::level::warn);  // the start-up summary, once per test, is noise here
        auto started = server_->start();
        if (!started) throw std::runtime_error("API server did not start: " + started.error());
        world_->clear_calls();  // tests look at what requests do, not at start-up
        for (const auto& r : server_->router().routes()) routes_.emplace(r.name, &r);
    }

    ~ApiHarness() { stop(); }
    ApiHarness(const ApiHarness&) = delete;
    ApiHarness& operator=(const ApiHarness&) = delete;

    // Graceful shutdown, then the runtime; the order the daemon uses.
    void stop() {
        if (!server_ || stopped_) return;
        stopped_ = true;
        server_->trigger_shutdown();
        server_->wait();
        runtime_->shutdown();
    }

    FakeWorld& world() { return *world_; }
    api::ApiServer& server() { return *server_; }
    api::Runtime& runtime() { return *runtime_; }
    std::uint16_t port() const { return server_->port(); }

    api::v1::types::InterfaceStore& interfaces() { return state<api::v1::types::InterfaceStore>(); }
    api::v1::types::RouteManagerStore& route_store() { return state<api::v1::types::RouteManagerStore>(); }
    api::v1::types::IpStore& ip_store() { return state<api::v1::types::IpStore>(); }
    metrics::PrometheusStore& metrics() { return metrics_; }

    template <class T>
    T& state() {
        T* p = server_->state().get<T>();
        if (!p) throw std::logic_error("state not registered");
        return *p;
    }

    // --- over HTTP ----------------------------------------------------------------------
    // One request on a fresh connection with the API key (unless `key` is false). A reply that
    // never came has status 0.
    testhttp::Reply call(const std::string& method, const std::string& target,
                         const std::optional<std::string>& json_body = std::nullopt, bool key = true,
                         Headers headers = {}) {
        if (key) headers.emplace_back("Authorization", std::string("Bearer ") + kApiKey);
        if (json_body) headers.emplace_back("Content-Type", "application/json");
        auto r = testhttp::roundtrip(port(), testhttp::request(method, target, headers, json_body.value_or("")),
                                     std::chrono::seconds(30));
        return r ? *r : testhttp::Reply{};
    }
    testhttp::Reply get(const std::string& path) { return call("GET", "/api/v1" + path); }
    testhttp::Reply del(const std::string& path) { return call("DELETE", "/api/v1" + path); }
    testhttp::Reply post(const std::string& path, const nlohmann::json& body) {
        return call("POST", "/api/v1" + path, body.dump());
    }
    testhttp::Reply put(const std::string& path, const nlohmann::json& body) {
        return call("PUT", "/api/v1" + path, body.dump());
    }

    // --- straight into a handler ---------------------------------------------------------
    // Calls the route named `name` as the server would after routing and the key check.
    api::Response invoke(const std::string& name, std::vector<std::string> params, std::string body = {}) {
        auto it = routes_.find(name);
        if (it == routes_.end()) throw std::logic_error("no route " + name);
        boost::beast::http::request<boost::beast::http::empty_body> msg;
        api::Request req{msg.base(), std::move(params), std::nullopt, server_->state(), *server_, std::move(body)};
        return it->second->handler(req);
    }

private:
    std::shared_ptr<FakeWorld> world_;
    metrics::PrometheusStore metrics_;
    std::unique_ptr<api::Runtime> runtime_;
    std::unique_ptr<api::ApiServer> server_;
    std::map<std::string, const api::Route*> routes_;
    bool stopped_ = false;
};

// --- answers -----------------------------------------------------------------------------

inline nlohmann::json body_json(const testhttp::Reply& r) {
    return nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
}
// The "data" of an ok envelope; null for anything else.
inline nlohmann::json data_of(const testhttp::Reply& r) {
    auto j = body_json(r);
    if (!j.is_object() || j.value("status", "") != "ok" || !j.contains("data")) return nullptr;
    return j["data"];
}
// The exact error envelope the endpoints answer with.
inline std::string error_body(const std::string& message) {
    return nlohmann::ordered_json{{"status", "error"}, {"code", -1}, {"message", message}}.dump();
}

// --- keys ------------------------------------------------------------------------------------

// A valid key text from a number: standard base64 of 32 bytes. Some of them hold "/" and "+",
// which paths must carry as %2F and %2B.
inline std::string key_text(std::uint32_t n, std::uint8_t fill = 0) {
    wg::Key k{};
    k.fill(fill);
    for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return wg::encode_key(k);
}

// Percent-encodes every byte outside the unreserved set, for one path segment.
inline std::string path_escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The private key of RFC 7748's first Diffie-Hellman test vector and its public key.
inline constexpr const char* kPrivateKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline constexpr const char* kPublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

inline nlohmann::json iface_body(const std::string& name, std::optional<int> port = std::nullopt) {
    nlohmann::json j{{"name", name}, {"private_key", kPrivateKey}};
    if (port) j["listen_port"] = *port;
    return j;
}

}  // namespace apitest
