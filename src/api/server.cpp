#include "api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <spdlog/spdlog.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "api/framework_errors.hpp"
#include "api/tokenauth.hpp"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

class SignalWatch {
public:
    SignalWatch(asio::io_context& io, ShutdownTrigger& trigger) : set_(io, SIGINT, SIGTERM) {
        set_.async_wait([&trigger](const boost::system::error_code& ec, int) {
            if (!ec) trigger.trigger_shutdown();
        });
    }
    void cancel() {
        boost::system::error_code ec;
        set_.cancel(ec);
    }

private:
    asio::signal_set set_;
};

struct ApiServer::Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool idle = true;  // waiting for a request header; touched only on the connection's strand
};

namespace {

// Raise the descriptor limit so a flood of idle connections meets our own cap, not EMFILE.
// Windows has no such per-process limit on sockets.
void raise_fd_limit() {
#ifndef _WIN32
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
#endif
}

const boost::system::error_category& http_error_category() {
    return http::make_error_code(http::error::bad_method).category();
}

std::string_view field(const http::request_header<>& h, http::field f) {
    auto it = h.find(f);
    return it == h.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

tokenauth::AuthResult check_key(const StateRegistry& state, const http::request_header<>& h) {
    std::vector<std::string_view> values;
    for (auto it = h.find(http::field::authorization); it != h.end() && it->name() == http::field::authorization;
         ++it)
        values.emplace_back(it->value().data(), it->value().size());
    return tokenauth::check_api_key(state.get<tokenauth::AuthKeyProvider>(), values);
}

}  // namespace

ApiServer::ApiServer(Runtime& runtime, config::Config config, ServerSettings settings, Backends backends,
                     core::ShutdownReceiver receiver)
    : runtime_(runtime),
      config_(std::move(config)),
      settings_(std::move(settings)),
      backends_(std::move(backends)),
      receiver_(std::move(receiver)) {}

ApiServer::~ApiServer() {
    trigger_shutdown();
    wait();
    // While the runtime still runs, sessions closed by force may still be unwinding; they touch
    // this object until they end. (Once the runtime is stopped they never resume.)
    if (!runtime_.io().stopped()) {
        std::unique_lock lock(tracker_->mutex);
        tracker_->stopped_cv.wait(lock, [this] { return tracker_->connections.empty() && tracker_->accepting_done; });
    }
}

std::expected<ServerSettings, std::string> ApiServer::settings_from(const config::Config& config) {
    ServerSettings s;
    boost::system::error_code ec;
    const std::string listen = config.api.listen.value_or(kDefaultAddress);
    s.address = asio::ip::make_address(listen, ec);
    // make_address also takes scoped IPv6 texts ("fe80::1%eth0"); only plain literals are addresses here.
    if (ec || listen.find('%') != std::string::npos)
        return std::unexpected("Invalid listen address '" + listen + "': not an IPv4 or IPv6 address literal");
    s.port = config.api.port.value_or(kDefaultPort);
    return s;
}

void ApiServer::add_stage(std::string name, Stage stage) { stages_.emplace_back(std::move(name), std::move(stage)); }

std::expected<void, std::string> ApiServer::start() {
    spdlog::info("Configured for {}:{}, JSON limit {} bytes, keep-alive {} s, {} workers",
                 settings_.address.to_string(), settings_.port, settings_.json_limit,
                 settings_.keep_alive.count() / 1000, runtime_.workers());
    StageContext ctx{*this, state_, router_, config_, backends_, runtime_};
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        // Copy: a stage may add stages and so reallocate the list.
        auto [name, stage] = stages_[i];
        spdlog::info("Stage \"{}\"", name);
        if (auto r = stage(ctx); !r) return std::unexpected(r.error());
    }
    for (const auto& r : router_.routes())
        spdlog::info("Route {} {} ({}){}", std::string(http::to_string(r.method)), r.path, r.name,
                     r.json_body ? " application/json" : "");

    raise_fd_limit();
    boost::system::error_code ec;
    tcp::endpoint ep(settings_.address, settings_.port);
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime_.io()));
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        spdlog::error("Could not bind the API socket to {}:{}: {}", settings_.address.to_string(), settings_.port,
                      ec.message());
        return std::unexpected("Failed to bind " + settings_.address.to_string() + ":" +
                               std::to_string(settings_.port) + ": " + ec.message());
    }
    bound_port_ = acceptor->local_endpoint().port();
    acceptor_ = std::move(acceptor);
    stop_timer_ = std::make_shared<asio::steady_timer>(runtime_.io());
    {
        std::lock_guard lock(tracker_->mutex);
        tracker_->accepting_done = false;
        tracker_->stopped = false;
    }
    if (settings_.handle_signals) signals_ = std::make_shared<SignalWatch>(runtime_.io(), *this);
    accept_loop();
    spdlog::info("API listening on http://{}",
                 settings_.address.is_v6() ? "[" + settings_.address.to_string() + "]:" + std::to_string(bound_port_)
                                           : settings_.address.to_string() + ":" + std::to_string(bound_port_));

    // Stage "Shutdown": a stop request on the receiver starts the graceful shutdown.
    if (receiver_) {
        auto done = std::make_shared<std::promise<void>>();
        receiver_task_ = done->get_future();
        runtime_.blocking().post([this, rx = receiver_, done] {
            rx->wait();
            trigger_shutdown();
            done->set_value();
        });
    }
    // After the start-up summary the console shows only warnings and errors.
    spdlog::set_level(spdlog::level::warn);
    return {};
}

void ApiServer::accept_loop() {
    asio::co_spawn(
        acceptor_->get_executor(),
        [this]() -> awaitable<void> {
            for (;;) {
                boost::system::error_code ec;
                tcp::socket socket = co_await acceptor_->async_accept(
                    asio::make_strand(runtime_.io()), asio::redirect_error(use_awaitable, ec));
                if (stopping_) break;
                if (ec) {
                    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                    // Out of descriptors and the like: back off briefly instead of spinning.
                    spdlog::warn("Accept failed: {}", ec.message());
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
                    continue;
                }
                auto conn = std::make_shared<Connection>(std::move(socket));
                {
                    std::lock_guard lock(tracker_->mutex);
                    if (tracker_->connections.size() >= settings_.max_connections) {
                        spdlog::warn("Connection limit of {} reached; refusing a connection",
                                     settings_.max_connections);
                        continue;  // the socket closes with `conn`
                    }
                    tracker_->connections.insert(conn);
                }
                run_session(conn);
            }
            std::lock_guard lock(tracker_->mutex);
            tracker_->accepting_done = true;
            if (stopping_ && tracker_->connections.empty()) {
                tracker_->stopped = true;
                tracker_->stopped_cv.notify_all();
            }
        },
        [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                spdlog::error("Accept loop ended: {}", ex.what());
            }
        });
}

void ApiServer::run_session(std::shared_ptr<Connection> conn) {
    auto executor = conn->stream.get_executor();
    asio::co_spawn(
        executor,
        [this, conn]() -> awaitable<void> {
            beast::flat_buffer buffer;
            std::optional<tcp::endpoint> remote;
            {
                boost::system::error_code ec;
                auto ep = conn->stream.socket().remote_endpoint(ec);
                if (!ec) remote = ep;
            }
            bool first = true;
            while (!stopping_) {
                http::request_parser<http::empty_body> head;
                head.header_limit(static_cast<std::uint32_t>(settings_.header_limit));
                head.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked per route below
                conn->idle = true;
                conn->stream.expires_after(first ? settings_.header_timeout : settings_.keep_alive);
                boost::system::error_code ec;
                co_await http::async_read_header(conn->stream, buffer, head, asio::redirect_error(use_awaitable, ec));
                conn->idle = false;
                first = false;

                Response res;
                const bool wants_keep_alive = !ec && head.keep_alive();
                bool body_consumed = true;
                const http::request_header<>* header = &head.get().base();
                std::optional<http::request_parser<http::string_body>> with_body;
                bool answer = true;

                if (ec == http::error::header_limit) {
                    res = Response::framework(http::status::request_header_fields_too_large);
                    body_consumed = false;
                } else if (ec && ec.category() != http_error_category()) {
                    break;  // closed, reset or timed out: nobody to answer
                } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
                    break;
                } else if (ec) {
                    res = Response::framework(http::status::bad_request);
                    body_consumed = false;
                } else {
                    const bool has_body = head.chunked() || (head.content_length() && *head.content_length() > 0);
                    body_consumed = !has_body;
                    const std::string_view target(header->target().data(), header->target().size());
                    std::optional<std::string_view> content_type;
                    if (auto it = header->find(http::field::content_type); it != header->end())
                        content_type = std::string_view(it->value().data(), it->value().size());
                    auto match = router_.match(header->method(), target, content_type);

                    if (!match.route) {
                        res = Response::framework(http::status::not_found);
                    } else if (auto auth = match.route->needs_key ? check_key(state_, *header)
                                                                  : tokenauth::AuthResult::Ok;
                               auth != tokenauth::AuthResult::Ok) {
                        res = Response::framework(auth == tokenauth::AuthResult::Unauthorized
                                                      ? http::status::unauthorized
                                                      : http::status::internal_server_error);
                    } else {
                        std::string body;
                        bool ready = true;
                        if (match.route->json_body) {
                            if (head.content_length() && *head.content_length() > settings_.json_limit) {
                                res = Response::framework(http::status::payload_too_large);
                                ready = false;
                            } else {
                                with_body.emplace(std::move(head));
                                with_body->body_limit(settings_.json_limit);
                                header = &with_body->get().base();
                                conn->stream.expires_after(settings_.body_timeout);
                                if (auto expect = header->find(http::field::expect);
                                    expect != header->end() && !with_body->is_done() &&
                                    beast::iequals(expect->value(), "100-continue")) {
                                    // Clients that ask wait for this before sending the body.
                                    http::response<http::empty_body> go_on{http::status::continue_, 11};
                                    co_await http::async_write(conn->stream, go_on,
                                                               asio::redirect_error(use_awaitable, ec));
                                }
                                if (!ec && !with_body->is_done())
                                    co_await http::async_read(conn->stream, buffer, *with_body,
                                                              asio::redirect_error(use_awaitable, ec));
                                if (ec == http::error::body_limit) {
                                    res = Response::framework(http::status::payload_too_large);
                                    ready = false;
                                } else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                                           ec == asio::error::eof || ec == asio::error::connection_reset ||
                                           ec == http::error::partial_message ||
                                           ec == asio::error::operation_aborted) {
                                    answer = false;  // the client is gone or stalled
                                    ready = false;
                                } else if (ec) {
                                    res = Response::framework(http::status::bad_request);
                                    ready = false;
                                } else {
                                    body = std::move(with_body->get().body());
                                    body_consumed = true;
                                }
                            }
                        }
                        if (ready) {
                            Request req{*header, std::move(match.params), remote, state_, *this, std::move(body)};
                            try {
                                res = match.route->handler(req);
                            } catch (const std::exception& e) {
                                spdlog::error("Handler {} failed: {}", match.route->name, e.what());
                                res = Response::framework(http::status::internal_server_error);
                            } catch (...) {
                                spdlog::error("Handler {} failed", match.route->name);
                                res = Response::framework(http::status::internal_server_error);
                            }
                        }
                    }
                }
                if (!answer) break;

                const bool keep_alive =
                    !ec && body_consumed && wants_keep_alive && !stopping_;
                http::response<http::string_body> out;
                out.version(ec ? 11 : header->version());
                out.result(res.status);
                out.set(http::field::server, "halvane-vpnd");
                if (res.framework_error) {
                    auto rendered = render_framework_error(res.status, ec ? std::string_view{}
                                                                          : field(*header, http::field::accept));
                    res.content_type = std::move(rendered.content_type);
                    res.body = std::move(rendered.body);
                }
                if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
                out.body() = std::move(res.body);
                out.keep_alive(keep_alive);
                out.prepare_payload();
                conn->stream.expires_after(settings_.write_timeout);
                co_await http::async_write(conn->stream, out, asio::redirect_error(use_awaitable, ec));
                if (ec || !keep_alive) break;
            }
            boost::system::error_code ignored;
            conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            conn->stream.close();
        },
        [this, conn](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    spdlog::error("Connection ended: {}", ex.what());
                } catch (...) {
                }
            }
            on_session_end(conn);
        });
}

void ApiServer::on_session_end(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(tracker_->mutex);
    tracker_->connections.erase(conn);
    if (stopping_ && tracker_->connections.empty() && tracker_->accepting_done) {
        tracker_->stopped = true;
        tracker_->stopped_cv.notify_all();
    }
}

void ApiServer::Tracker::close_connections(bool idle_only) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard lock(mutex);
        conns.assign(connections.begin(), connections.end());
    }
    for (auto& c : conns) {
        asio::post(c->stream.get_executor(), [c, idle_only] {
            if (!idle_only || c->idle) c->stream.socket().close();
        });
    }
}

void ApiServer::trigger_shutdown() {
    if (stopping_.exchange(true)) return;
    if (!acceptor_) {
        std::lock_guard lock(tracker_->mutex);
        tracker_->stopped = true;
        tracker_->stopped_cv.notify_all();
        return;
    }
    spdlog::warn("Shutdown requested; stopping the API server");
    // Posted work holds what it needs itself: the server may be gone by the time it runs.
    asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
        boost::system::error_code ec;
        acceptor->close(ec);
    });
    if (signals_) asio::post(runtime_.io(), [signals = signals_] { signals->cancel(); });
    // Idle keep-alive connections go at once; requests in progress get the grace period, then
    // a last chance before their connections are closed.
    tracker_->close_connections(true);
    auto timer = stop_timer_;
    timer->expires_after(settings_.grace);
    timer->async_wait([tracker = tracker_, timer, mercy = settings_.mercy](const boost::system::error_code& ec) {
        if (ec) return;
        tracker->close_connections(true);
        timer->expires_after(mercy);
        timer->async_wait([tracker, timer](const boost::system::error_code& ec2) {
            if (ec2) return;
            tracker->close_connections(false);
            tracker->finish();
        });
    });
}

void ApiServer::Tracker::finish() {
    std::lock_guard lock(mutex);
    stopped = true;
    stopped_cv.notify_all();
}

void ApiServer::wait() {
    {
        std::unique_lock lock(tracker_->mutex);
        tracker_->stopped_cv.wait(lock, [this] { return tracker_->stopped; });
    }
    if (stop_timer_) {
        asio::post(runtime_.io(), [t = stop_timer_] { t->cancel(); });
    }
    if (receiver_) {
        receiver_->close();  // lets the waiting shutdown task end
        // A task the pool dropped unrun leaves a broken promise, which is ready as well.
        if (receiver_task_.valid()) receiver_task_.wait();
    }
}

}  // namespace api
