#pragma once
// What the HTTP server is told: where to listen, the limits and the timeouts.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace api {

struct ServerSettings {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    std::size_t json_limit = 1024 * 1024;
    std::size_t header_limit = 16 * 1024;
    std::chrono::milliseconds keep_alive{5000};     // idle time allowed between requests
    std::chrono::milliseconds header_timeout{5000}; // to receive a whole request header
    std::chrono::milliseconds body_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    std::chrono::milliseconds grace{2000};
    std::chrono::milliseconds mercy{3000};
    std::size_t max_connections = 1000;
    bool handle_signals = true;                     // Ctrl-C / SIGTERM start a graceful shutdown
    // Called on the pool thread as each API-key verification starts (for tests that count them).
    std::function<void()> on_key_check;
};

}  // namespace api
