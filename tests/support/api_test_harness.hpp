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
std::string cheap_hash(std::string_view key);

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
    explicit ApiHarness(HarnessOptions options = {});
    ~ApiHarness();
    ApiHarness(const ApiHarness&) = delete;
    ApiHarness& operator=(const ApiHarness&) = delete;

    // Graceful shutdown, then the runtime; the order the daemon uses.
    void stop();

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
                         Headers headers = {});
    testhttp::Reply get(const std::string& path);
    testhttp::Reply del(const std::string& path);
    testhttp::Reply post(const std::string& path, const nlohmann::json& body);
    testhttp::Reply put(const std::string& path, const nlohmann::json& body);

    // --- straight into a handler ---------------------------------------------------------
    // Calls the route named `name` as the server would after routing and the key check.
    api::Response invoke(const std::string& name, std::vector<std::string> params, std::string body = {});

private:
    std::shared_ptr<FakeWorld> world_;
    metrics::PrometheusStore metrics_;
    std::unique_ptr<api::Runtime> runtime_;
    std::unique_ptr<api::ApiServer> server_;
    std::map<std::string, const api::Route*> routes_;
    bool stopped_ = false;
};

// --- answers -----------------------------------------------------------------------------

nlohmann::json body_json(const testhttp::Reply& r);
// The "data" of an ok envelope; null for anything else.
nlohmann::json data_of(const testhttp::Reply& r);
// The exact error envelope the endpoints answer with.
std::string error_body(const std::string& message);

// --- keys ------------------------------------------------------------------------------------

// A valid key text from a number: standard base64 of 32 bytes. Some of them hold "/" and "+",
// which paths must carry as %2F and %2B.
std::string key_text(std::uint32_t n, std::uint8_t fill = 0);

// Percent-encodes every byte outside the unreserved set, for one path segment.
std::string path_escape(std::string_view s);

// The private key of RFC 7748's first Diffie-Hellman test vector and its public key.
inline constexpr const char* kPrivateKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline constexpr const char* kPublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

nlohmann::json iface_body(const std::string& name, std::optional<int> port = std::nullopt);

}  // namespace apitest
