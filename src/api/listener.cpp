/*
 * Binds the API socket and runs one accept loop on the first I/O context, handing each admitted
 * connection to the callback given to start(). bind() comes first, as the loop runs on the
 * acceptor it opened. Each socket is accepted straight onto the context it will use. stop() closes
 * the acceptor, which ends the pending accept with an error and so the loop. The loop then reports
 * its end to the connection set, whose wait_empty() waits for it.
 */
#include "api/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <spdlog/spdlog.h>

#include "api/fd_limit.hpp"
#include "api/log_throttle.hpp"
#include "api/offload.hpp"

namespace api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// "Connection limit reached" at most once a second, with the number of connections refused.
class Listener::RefusalLog : public std::enable_shared_from_this<RefusalLog> {
public:
    RefusalLog(asio::io_context::executor_type ex, std::size_t cap) : timer_(ex), cap_(cap) {}

    void refused() {
        // A returned count is logged at once; otherwise one timer is armed for the time the
        // throttle gives as due. `armed_` keeps further refusals from starting a second wait.
        if (auto n = throttle_.note(LogThrottle::Clock::now())) return report(*n);
        if (armed_) return;
        armed_ = true;
        timer_.expires_at(throttle_.due());
        // `self` keeps the log alive until the wait completes, even if the listener is gone by
        // then.
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->armed_ = false;
            // A cancelled wait can end before its due time, so it drains the count instead of
            // flushing by the clock.
            auto n = ec ? self->throttle_.drain() : self->throttle_.flush(LogThrottle::Clock::now());
            if (n) self->report(*n);
        });
    }
    void stop() { timer_.cancel(); }

private:
    void report(std::uint64_t n) const {
        spdlog::warn("Connection limit of {} reached; refused {} connection{}", cap_, n, n == 1 ? "" : "s");
    }

    LogThrottle throttle_;
    IoTimer timer_;
    std::size_t cap_;
    bool armed_ = false;
};

Listener::Listener(Runtime& runtime, std::shared_ptr<ConnectionSet> connections, std::size_t cap)
    : runtime_(runtime),
      home_(runtime.io(0).get_executor()),
      acceptor_(home_),
      connections_(std::move(connections)),
      refusals_(std::make_shared<RefusalLog>(home_, cap)) {}

std::expected<std::shared_ptr<Listener>, std::string> Listener::bind(Runtime& runtime, const ServerSettings& settings,
                                                                     std::shared_ptr<ConnectionSet> connections) {
    raise_fd_limit();
    std::shared_ptr<Listener> l(new Listener(runtime, std::move(connections), settings.max_connections));
    boost::system::error_code ec;
    tcp::endpoint ep(settings.address, settings.port);
    auto& a = l->acceptor_;
    a.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so `ec` still holds the first failure at
    // the end.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    // Keeps an IPv6 socket from also taking IPv4 connections through mapped addresses.
    if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        spdlog::error("Could not bind the API socket to {}:{}: {}", settings.address.to_string(), settings.port,
                      ec.message());
        return std::unexpected("Failed to bind " + settings.address.to_string() + ":" +
                               std::to_string(settings.port) + ": " + ec.message());
    }
    // Read back from the socket, because with port 0 the system picks one.
    l->port_ = a.local_endpoint().port();
    return l;
}

void Listener::start(OnAdmit on_admit) {
    // Set before the coroutine is queued, so wait_empty() cannot return in the gap before its
    // first step.
    connections_->accepting_started();
    asio::co_spawn(
        home_,
        [self = shared_from_this(), on_admit = std::move(on_admit)]() -> Task<void> {
            auto& connections = *self->connections_;
            for (;;) {
                boost::system::error_code ec;
                // Each connection goes to the next I/O context and stays there.
                auto socket = co_await self->acceptor_.async_accept(self->runtime_.next_io(),
                                                                    asio::redirect_error(use_task, ec));
                // Checked before the error, so a socket accepted as a stop begins is closed here
                // without being admitted.
                if (connections.stopping) break;
                if (ec) {
                    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                    // Out of descriptors and the like: back off briefly instead of spinning.
                    spdlog::warn("Accept failed: {}", ec.message());
                    IoTimer t(self->home_, std::chrono::milliseconds(50));
                    co_await t.async_wait(asio::redirect_error(use_task, ec));
                    continue;
                }
                auto conn = std::make_shared<Connection>(std::move(socket));
                if (connections.admit(conn))
                    on_admit(std::move(conn));
                else
                    self->refusals_->refused();  // the socket closes with `conn`
            }
            connections.accepting_ended();
        },
        [connections = connections_](std::exception_ptr e) {
            // A normal end has already reported itself; after an exception in the loop,
            // wait_empty() would wait forever without the report below.
            if (!e) return;
            connections->accepting_ended();
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                spdlog::error("Accept loop ended: {}", ex.what());
            } catch (...) {
            }
        });
}

void Listener::stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    refusals_->stop();
}

}  // namespace api
