#pragma once
// What the HTTP server is told: where to listen, the limits and the timeouts.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace api {

// Tunnel healing: how often tunnels are checked beyond the faults the system announces, the
// pauses before the rebuilds of a tunnel that keeps breaking, and when it counts as failed.
struct HealingSettings {
    std::chrono::milliseconds check_every{4000};
    std::vector<std::chrono::milliseconds> pauses{std::chrono::milliseconds(0),     std::chrono::seconds(1),
                                                  std::chrono::seconds(2),          std::chrono::seconds(4),
                                                  std::chrono::seconds(8),          std::chrono::seconds(16),
                                                  std::chrono::seconds(30)};
    unsigned give_up_after = 5;  // failed rebuilds in a row
    // A tunnel whole for this long after a rebuild starts the pauses again from none (systemd's
    // default window for restart bursts).
    std::chrono::milliseconds stable_after{10000};
};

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
    HealingSettings healing;
    // A comment line goes down an idle event stream this often, so proxies and clients see it live.
    std::chrono::milliseconds event_keep_alive{15000};
    // While an event stream is open, each interface's handshakes are read this often.
    std::chrono::milliseconds handshake_read_every{4000};
};

}  // namespace api
