/*
 * Starts an API server inside the test process and gives tests two ways in: call(), which sends a
 * real request over loopback, and invoke(), which runs a route's handler directly. The constructor
 * must finish in order: settings, stages, start, then clearing the call log and indexing the
 * routes by name. Both ways share that one server and its state, so what one request changes the
 * next one sees. The free functions build request bodies, keys and path segments, and take replies
 * apart.
 */
#include "support/api_test_harness.hpp"

namespace apitest {

std::string cheap_hash(std::string_view key) {
    // sodium_init returns 1 when the library is already set up, so just a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    std::array<char, crypto_pwhash_STRBYTES> out{};
    if (crypto_pwhash_str_alg(out.data(), key.data(), key.size(), 1, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("crypto_pwhash_str_alg failed");
    // The buffer is zero-filled and the hash ends in NUL, so the string made from the pointer
    // stops there and carries no padding.
    return out.data();
}

ApiHarness::ApiHarness(HarnessOptions options) : world_(std::make_shared<FakeWorld>()) {
    // Static, so the hash is made once per process and later harnesses reuse it.
    static const std::string hash = cheap_hash(kApiKey);
    runtime_ = std::make_unique<api::Runtime>(options.workers);
    config::Config cfg;
    cfg.api.apikey = hash;
    api::ServerSettings settings;
    settings.address = boost::asio::ip::make_address("127.0.0.1");
    // Port 0 lets the system pick a free one, so harnesses can run side by side; port() gives the
    // real number after the start.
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
    // The map holds pointers, not copies, so the router's routes must stay where they are while
    // invoke() is in use. If a name came twice, emplace would keep the first.
    for (const auto& r : server_->router().routes()) routes_.emplace(r.name, &r);
}

ApiHarness::~ApiHarness() { stop(); }

void ApiHarness::stop() {
    // Makes a second call do nothing, so a test may stop the server itself and the destructor can
    // still call this.
    if (!server_ || stopped_) return;
    stopped_ = true;
    server_->trigger_shutdown();
    server_->wait();
    // Comes after wait(), because the server was built on this runtime and needs its workers to
    // finish stopping.
    runtime_->shutdown();
}

testhttp::Reply ApiHarness::call(const std::string& method, const std::string& target,
                                 const std::optional<std::string>& json_body, bool key, Headers headers) {
    // To try a wrong key, pass key as false and an Authorization header of your own; otherwise
    // both would be sent.
    if (key) headers.emplace_back("Authorization", std::string("Bearer ") + kApiKey);
    if (json_body) headers.emplace_back("Content-Type", "application/json");
    auto r = testhttp::roundtrip(port(), testhttp::request(method, target, headers, json_body.value_or("")),
                                 std::chrono::seconds(30));
    return r ? *r : testhttp::Reply{};
}
testhttp::Reply ApiHarness::get(const std::string& path) { return call("GET", "/api/v1" + path); }
testhttp::Reply ApiHarness::del(const std::string& path) { return call("DELETE", "/api/v1" + path); }
testhttp::Reply ApiHarness::post(const std::string& path, const nlohmann::json& body) {
    return call("POST", "/api/v1" + path, body.dump());
}
testhttp::Reply ApiHarness::put(const std::string& path, const nlohmann::json& body) {
    return call("PUT", "/api/v1" + path, body.dump());
}

api::Response ApiHarness::invoke(const std::string& name, std::vector<std::string> params, std::string body) {
    auto it = routes_.find(name);
    if (it == routes_.end()) throw std::logic_error("no route " + name);
    // The message stays blank, so a handler run this way sees no headers; path parameters and body
    // come from the arguments.
    boost::beast::http::request<boost::beast::http::empty_body> msg;
    api::Request req{msg.base(), std::move(params), std::nullopt, server_->state(), *server_, std::move(body)};
    return it->second->handler(req);
}

nlohmann::json body_json(const testhttp::Reply& r) {
    // Text that isn't JSON gives a discarded value instead of an exception; it is no object, so
    // data_of turns it into null.
    return nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json data_of(const testhttp::Reply& r) {
    auto j = body_json(r);
    if (!j.is_object() || j.value("status", "") != "ok" || !j.contains("data")) return nullptr;
    return j["data"];
}

std::string error_body(const std::string& message) {
    // ordered_json keeps the order written here, where plain json would sort to code, message,
    // status; tests can thus compare the text byte for byte.
    return nlohmann::ordered_json{{"status", "error"}, {"code", -1}, {"message", message}}.dump();
}

std::string key_text(std::uint32_t n, std::uint8_t fill) {
    wg::Key k{};
    k.fill(fill);
    // Lowest byte first: n = 258 gives bytes 2, 1, 0, 0, and the other 28 keep the fill. Different
    // numbers with one fill thus give different keys.
    for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return wg::encode_key(k);
}

std::string path_escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would index outside hex.
    // For example "/" is 0x2F, so digits 2 and 15 give "%2F".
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

nlohmann::json iface_body(const std::string& name, std::optional<int> port) {
    nlohmann::json j{{"name", name}, {"private_key", kPrivateKey}};
    // Without a port the field is left out altogether rather than sent as null.
    if (port) j["listen_port"] = *port;
    return j;
}

}  // namespace apitest
