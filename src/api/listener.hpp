#pragma once
// The listening socket and its accept loop: each connection goes to the next I/O context and is
// admitted under the connection limit, or refused with a throttled log line.
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "api/connection_set.hpp"
#include "api/runtime.hpp"
#include "api/server_settings.hpp"

namespace api {

using IoTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  boost::asio::io_context::executor_type>;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using OnAdmit = std::function<void(std::shared_ptr<Connection>)>;

    // Binds and listens on the first I/O context; the error is the start-up failure message.
    static std::expected<std::shared_ptr<Listener>, std::string> bind(Runtime& runtime, const ServerSettings& settings,
                                                                      std::shared_ptr<ConnectionSet> connections);

    std::uint16_t port() const { return port_; }
    boost::asio::io_context::executor_type executor() const { return home_; }

    // Accepts until stopped; `on_admit` runs on the accepting thread for each admitted connection.
    void start(OnAdmit on_admit);
    // On the listener's own thread: no further connection is accepted.
    void stop();

private:
    class RefusalLog;
    using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
    Listener(Runtime& runtime, std::shared_ptr<ConnectionSet> connections, std::size_t cap);

    Runtime& runtime_;
    boost::asio::io_context::executor_type home_;
    Acceptor acceptor_;
    std::shared_ptr<ConnectionSet> connections_;
    std::shared_ptr<RefusalLog> refusals_;
    std::uint16_t port_ = 0;
};

}  // namespace api
