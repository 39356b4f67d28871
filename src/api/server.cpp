#include "api/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <limits>
#include <spdlog/spdlog.h>

#include "api/fd_limit.hpp"
#include "api/framework_errors.hpp"
#include "api/log_throttle.hpp"
#include "api/offload.hpp"
#include "api/response_text.hpp"
#include "api/tokenauth.hpp"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Stream = beast::basic_stream<tcp, asio::io_context::executor_type, beast::unlimited_rate_policy>;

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

// A connection lives on one I/O context from accept to close; only that context's thread
// touches it, so it needs no strand. One exception: while its request waits for a handler, the
// handler's thread may write the answer itself (see `send_now`).
struct ApiServer::Connection {
    explicit Connection(Stream::socket_type s) : stream(std::move(s)) {}
    Stream stream;
    bool idle = true;  // waiting for a request header
    // Between a handler's thread writing and a forced close: once closed, the descriptor may be
    // another file's, and nothing may be sent on it.
    std::mutex socket_mutex;
    bool force_closed = false;

    // For the acceptor at the connection limit, which takes the connection idle longest to make
    // room: since when (steady-clock ticks) the connection has waited for a request with nothing
    // of it received, kBusy while a request arrives or is served, kEvicted once taken. Only the
    // connection's own thread goes from idle to busy and only the acceptor from idle to evicted,
    // each by compare-and-swap, so a connection whose thread has seen its next request begin is
    // never taken. (Bytes still in flight when it is taken are lost with it, as on any server.)
    static constexpr std::int64_t kBusy = 0;
    static constexpr std::int64_t kEvicted = -1;
    std::atomic<std::int64_t> idle_since{kBusy};

    void mark_idle() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        idle_since.store(std::max<std::int64_t>(now, 1));
    }
    // False when the acceptor has taken the connection.
    bool mark_busy() {
        auto since = idle_since.load();
        while (since > 0 && !idle_since.compare_exchange_weak(since, kBusy)) {
        }
        return since != kEvicted;
    }
    bool evicted() const { return idle_since.load() == kEvicted; }

    // While a request is away on a pool, its connection's thread watches the client, so that a
    // key check still waiting for its turn is dropped once the client has left. Set on the
    // connection's thread, read by the pool's before the check starts.
    std::atomic<bool> gone{false};
    unsigned watch = 0;  // the current watch; the wake-up of an earlier one does nothing

    void watch_client(const std::shared_ptr<Connection>& self) {
        gone = false;
        look(self, ++watch);
    }
    void unwatch() {
        ++watch;
        boost::system::error_code ec;
        stream.socket().cancel(ec);
    }

private:
    // A peek, since reading would take the bytes of a pipelined request: nothing yet, wait for
    // more; data, a pipelined request, so the client is there; end of stream (the client closed,
    // as other servers also take it) or an error, gone. Peeks first, as a wait does not report
    // what arrived before it began.
    static void look(const std::shared_ptr<Connection>& self, unsigned w) {
        char byte;
        boost::system::error_code ec;
        self->stream.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            self->stream.socket().async_wait(tcp::socket::wait_read, [self, w](const boost::system::error_code& e) {
                if (!e && self->watch == w) look(self, w);
            });
        } else if (ec) {
            self->gone = true;
        }
    }
};

// "Connection limit reached" at most once a second, with the number of connections refused.
struct ApiServer::RefusalLog : std::enable_shared_from_this<RefusalLog> {
    RefusalLog(asio::io_context& io, std::size_t cap) : timer(io.get_executor()), cap(cap) {}

    void refused() {
        if (auto n = throttle.note(LogThrottle::Clock::now())) return report(*n);
        if (armed) return;
        armed = true;
        timer.expires_at(throttle.due());
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->armed = false;
            auto n = ec ? self->throttle.drain() : self->throttle.flush(LogThrottle::Clock::now());
            if (n) self->report(*n);
        });
    }
    void stop() { timer.cancel(); }
    void report(std::uint64_t n) const {
        spdlog::warn("Connection limit of {} reached; refused {} connection{}", cap, n, n == 1 ? "" : "s");
    }

    LogThrottle throttle;
    Timer timer;
    std::size_t cap;
    bool armed = false;
};

namespace {

// What a connection between requests reads first; the header reader goes on from there.
constexpr std::size_t kFirstRead = 4096;

const boost::system::error_category& http_error_category() {
    return http::make_error_code(http::error::bad_method).category();
}

std::string_view field(const http::request_header<>& h, http::field f) {
    auto it = h.find(f);
    return it == h.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

// The key check, to run under the verification limit; the header values are copied for it.
// Nothing when the client has gone by the time its turn comes: the check is not worth its cost.
auto key_check(const StateRegistry& state, const http::request_header<>& h, const std::atomic<bool>& gone,
               const std::function<void()>& on_key_check) {
    std::vector<std::string> values;
    for (auto it = h.find(http::field::authorization); it != h.end() && it->name() == http::field::authorization;
         ++it)
        values.emplace_back(it->value().data(), it->value().size());
    return [provider = state.get<tokenauth::AuthKeyProvider>(), values = std::move(values), &gone,
            &on_key_check]() -> std::optional<tokenauth::AuthResult> {
        if (gone) return std::nullopt;
        if (on_key_check) on_key_check();
        std::vector<std::string_view> views(values.begin(), values.end());
        return tokenauth::check_api_key(provider, views);
    };
}

// The answer to a request whose key did not pass; nothing when it passed.
std::optional<Response> refusal(tokenauth::AuthResult auth) {
    if (auth == tokenauth::AuthResult::Ok) return std::nullopt;
    return Response::framework(auth == tokenauth::AuthResult::Unauthorized ? http::status::unauthorized
                                                                           : http::status::internal_server_error);
}

// Nothing when the check was dropped because the client had gone.
Task<std::optional<tokenauth::AuthResult>> check_key(Limiter& pool, const StateRegistry& state,
                                                     const http::request_header<>& h, const std::atomic<bool>& gone,
                                                     const std::function<void()>& on_key_check) {
    // Named, not a temporary in the co_await expression: g++ 12 destroys such temporaries twice.
    auto check = key_check(state, h, gone, on_key_check);
    auto result = co_await offload(pool, std::move(check));
    // A pool that refuses work is shutting down: a server fault, not the caller's.
    co_return result.value_or(tokenauth::AuthResult::InternalError);
}

// Whether a protected request's body is wholly in the buffer already (or is not to be read), so
// that the key check, the body and the handler can follow each other on one pool thread.
bool body_at_hand(const http::request_parser<http::empty_body>& head, const beast::flat_buffer& buffer,
                  const Route& route, std::size_t limit) {
    if (!route.json_body) return true;
    if (head.chunked()) return false;
    const auto length = head.content_length().value_or(0);
    return length <= limit && length <= buffer.size();
}

// Parses a body that `body_at_hand` found wholly in the buffer.
bool parse_buffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer) {
    parser.eager(true);
    while (!parser.is_done()) {
        boost::system::error_code ec;
        const auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec || used == 0) return false;
    }
    return true;
}

// An answer as it goes out, and how much of it has gone already.
struct Answer {
    std::string text;
    std::size_t sent = 0;
    bool keep_alive = false;
};

// The answer's bytes; without a usable request header (`header` null) framework errors are JSON
// and the version is HTTP/1.1.
std::string answer_text(Response& res, const http::request_header<>* header, bool keep_alive) {
    if (res.framework_error) {
        auto rendered = render_framework_error(res.status, header ? field(*header, http::field::accept)
                                                                  : std::string_view{});
        res.content_type = std::move(rendered.content_type);
        res.body = std::move(rendered.body);
    }
    const bool head = header && header->method() == http::verb::head;
    return response_text(res, header ? header->version() : 11, keep_alive, head);
}

Response call_handler(const Route& route, Request& req) {
    try {
        return route.handler(req);
    } catch (const std::exception& e) {
        spdlog::error("Handler {} failed: {}", route.name, e.what());
    } catch (...) {
        spdlog::error("Handler {} failed", route.name);
    }
    return Response::framework(http::status::internal_server_error);
}

// Quick handlers answer on the I/O thread; the others run on the blocking pool and the request
// resumes here when they are done.
Task<Response> run_handler(BlockingPool& pool, const Route& route, Request& req) {
    if (route.quick) co_return call_handler(route, req);
    auto res = co_await offload(pool, [&route, &req] { return call_handler(route, req); });
    if (!res) co_return Response::framework(http::status::internal_server_error);
    co_return std::move(*res);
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
    if (!runtime_.stopped()) {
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
    spdlog::info("Configured for {}:{}, JSON limit {} bytes, keep-alive {} s, {} I/O threads",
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
    asio::io_context& home = runtime_.io(0);
    auto acceptor = std::make_shared<Acceptor>(home.get_executor());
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
    stop_timer_ = std::make_shared<Timer>(home.get_executor());
    refusals_ = std::make_shared<RefusalLog>(home, settings_.max_connections);
    {
        std::lock_guard lock(tracker_->mutex);
        tracker_->accepting_done = false;
        tracker_->stopped = false;
    }
    if (settings_.handle_signals) signals_ = std::make_shared<SignalWatch>(home, *this);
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
        [this]() -> Task<void> {
            for (;;) {
                boost::system::error_code ec;
                // Each connection goes to the next I/O context and stays there.
                auto socket = co_await acceptor_->async_accept(runtime_.next_io(), asio::redirect_error(use_task, ec));
                if (stopping_) break;
                if (ec) {
                    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                    // Out of descriptors and the like: back off briefly instead of spinning.
                    spdlog::warn("Accept failed: {}", ec.message());
                    Timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                    co_await t.async_wait(asio::redirect_error(use_task, ec));
                    continue;
                }
                auto conn = std::make_shared<Connection>(std::move(socket));
                conn->mark_idle();  // until its first request begins to arrive
                bool admitted = false;
                std::shared_ptr<Connection> evicted;
                {
                    std::lock_guard lock(tracker_->mutex);
                    // At the limit the connection idle longest makes room, so that idle keep-alive
                    // connections cannot lock others out; only busy ones make a newcomer wait.
                    if (tracker_->open() >= settings_.max_connections) evicted = tracker_->evict_idlest();
                    if (tracker_->open() < settings_.max_connections) {
                        tracker_->connections.insert(conn);
                        admitted = true;
                    }
                }
                if (evicted) asio::post(evicted->stream.get_executor(), [evicted] { close_by_force(*evicted); });
                if (admitted)
                    run_session(conn);
                else
                    refusals_->refused();  // the socket closes with `conn`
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

// Sends what the socket takes at once, from the thread that made the answer, so the client has it
// before the request is back on its I/O thread, which writes the rest. The socket is non-blocking,
// and while its request is away nothing else touches it but a forced close.
std::size_t ApiServer::send_now(Connection& conn, std::string_view out) {
    std::lock_guard lock(conn.socket_mutex);
    if (conn.force_closed) return 0;
    boost::system::error_code ec;
    const std::size_t sent = conn.stream.socket().write_some(asio::buffer(out.data(), out.size()), ec);
    return ec ? 0 : sent;  // a real error shows again when the rest is written
}

void ApiServer::run_session(std::shared_ptr<Connection> conn) {
    auto executor = conn->stream.get_executor();
    asio::co_spawn(
        executor,
        [this, conn]() -> Task<void> {
            beast::flat_buffer buffer;
            std::optional<tcp::endpoint> remote;
            {
                boost::system::error_code ec;
                auto ep = conn->stream.socket().remote_endpoint(ec);
                if (!ec) remote = ep;
                // One write per answer, but pipelined answers must not wait for the last ACK.
                conn->stream.socket().set_option(tcp::no_delay(true), ec);
                // For `send_now`; the asynchronous operations do not mind.
                conn->stream.socket().non_blocking(true, ec);
            }
            bool first = true;
            while (!stopping_) {
                http::request_parser<http::empty_body> head;
                head.header_limit(static_cast<std::uint32_t>(settings_.header_limit));
                head.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked per route below
                conn->idle = true;
                conn->stream.expires_after(first ? settings_.header_timeout : settings_.keep_alive);
                boost::system::error_code ec;
                if (buffer.size() == 0) {
                    // Nothing of the next request yet: the acceptor may take this connection to make
                    // room until its first bytes are here. (A new one has been idle since accept.)
                    if (!first) conn->mark_idle();
                    const auto n = co_await conn->stream.async_read_some(buffer.prepare(kFirstRead),
                                                                         asio::redirect_error(use_task, ec));
                    buffer.commit(n);
                    if (!conn->mark_busy() || ec) break;  // taken, closed, reset or timed out
                }
                co_await http::async_read_header(conn->stream, buffer, head, asio::redirect_error(use_task, ec));
                conn->idle = false;
                first = false;

                Response res;
                const bool wants_keep_alive = !ec && head.keep_alive();
                bool body_consumed = true;
                const http::request_header<>* header = &head.get().base();
                std::optional<http::request_parser<http::string_body>> with_body;
                std::optional<Answer> made;  // made (and maybe sent) on the pool thread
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
                    // HEAD is answered as GET, without the body (see `answer_text`).
                    const auto method = header->method() == http::verb::head ? http::verb::get : header->method();
                    auto match = router_.match(method, target, content_type);

                    // The key is checked before any of the body is read.
                    std::optional<Response> refused;
                    const std::size_t body_limit =
                        match.route && match.route->body_limit ? match.route->body_limit : settings_.json_limit;
                    if (!match.route) {
                        res = Response::framework(http::status::not_found);
                    } else if (match.route->needs_key && body_at_hand(head, buffer, *match.route, body_limit)) {
                        // The common case, on one pool thread: key check, body, handler, answer.
                        const std::size_t own_body = match.route->json_body ? head.content_length().value_or(0) : 0;
                        if (match.route->json_body) {
                            with_body.emplace(std::move(head));
                            with_body->body_limit(body_limit);
                            header = &with_body->get().base();
                        }
                        // Made and sent on the pool thread; the I/O thread writes what is left.
                        auto finish = [&](Response r) {
                            Answer a;
                            a.keep_alive = body_consumed && wants_keep_alive && !stopping_;
                            a.text = answer_text(r, header, a.keep_alive);
                            a.sent = send_now(*conn, a.text);
                            return a;
                        };
                        auto check = [&finish, verify = key_check(state_, *header, conn->gone,
                                                                  settings_.on_key_check)]() -> std::optional<Answer> {
                            auto verdict = verify();
                            if (!verdict) return Answer{};  // the client has gone: nothing to answer
                            auto refused = refusal(*verdict);
                            if (!refused) return std::nullopt;
                            return finish(std::move(*refused));
                        };
                        auto call = [&]() -> Answer {
                            std::string body;
                            if (with_body) {
                                if (!parse_buffered(*with_body, buffer))
                                    return finish(Response::framework(http::status::bad_request));
                                body = std::move(with_body->get().body());
                                body_consumed = true;
                            }
                            Request req{*header, std::move(match.params), remote, state_, *this, std::move(body)};
                            return finish(call_handler(*match.route, req));
                        };
                        // A pipelined request behind this one shows the client is there.
                        const bool watch = buffer.size() <= own_body;
                        if (watch) conn->watch_client(conn);
                        auto answer_of =
                            co_await offload_then<Answer>(runtime_.verification(), std::move(check), std::move(call));
                        if (watch) conn->unwatch();
                        if (answer_of)
                            made = std::move(*answer_of);
                        else
                            res = Response::framework(http::status::internal_server_error);
                    } else {
                        // A body still to come, or a route without a key.
                        std::string body;
                        bool ready = true;
                        if (match.route->needs_key) {
                            // Whatever is buffered is this request's body, and more of it must come.
                            conn->watch_client(conn);
                            auto verdict = co_await check_key(runtime_.verification(), state_, *header, conn->gone,
                                                              settings_.on_key_check);
                            conn->unwatch();
                            if (!verdict) {
                                answer = false;  // the client has gone
                                ready = false;
                            } else if ((refused = refusal(*verdict))) {
                                res = std::move(*refused);
                                ready = false;
                            }
                        }
                        if (ready && match.route->json_body) {
                            if (head.content_length() && *head.content_length() > body_limit) {
                                res = Response::framework(http::status::payload_too_large);
                                ready = false;
                            } else {
                                with_body.emplace(std::move(head));
                                with_body->body_limit(body_limit);
                                header = &with_body->get().base();
                                conn->stream.expires_after(settings_.body_timeout);
                                if (auto expect = header->find(http::field::expect);
                                    expect != header->end() && !with_body->is_done() &&
                                    beast::iequals(expect->value(), "100-continue")) {
                                    // Clients that ask wait for this before sending the body.
                                    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                                    co_await asio::async_write(conn->stream, asio::buffer(go_on),
                                                               asio::redirect_error(use_task, ec));
                                }
                                if (!ec && !with_body->is_done())
                                    co_await http::async_read(conn->stream, buffer, *with_body,
                                                              asio::redirect_error(use_task, ec));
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
                            res = co_await run_handler(runtime_.blocking(), *match.route, req);
                        }
                    }
                }
                if (!answer) break;

                Answer out = made ? std::move(*made) : Answer{};
                if (!made) {
                    out.keep_alive = !ec && body_consumed && wants_keep_alive && !stopping_;
                    out.text = answer_text(res, ec ? nullptr : header, out.keep_alive);
                }
                if (out.sent < out.text.size()) {
                    conn->stream.expires_after(settings_.write_timeout);
                    co_await asio::async_write(conn->stream, asio::buffer(out.text) + out.sent,
                                               asio::redirect_error(use_task, ec));
                }
                if (ec || !out.keep_alive) break;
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
    if (tracker_->connections.erase(conn) && conn->evicted()) --tracker_->leaving;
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
            if (idle_only && !c->idle) return;
            close_by_force(*c);
        });
    }
}

// On the connection's own thread. Once closed, the descriptor may be another file's: a handler's
// thread that writes the answer (`send_now`) checks `force_closed` under the same lock.
void ApiServer::close_by_force(Connection& c) {
    std::lock_guard lock(c.socket_mutex);
    c.force_closed = true;
    boost::system::error_code ec;
    c.stream.socket().close(ec);
}

std::shared_ptr<ApiServer::Connection> ApiServer::Tracker::evict_idlest() {
    for (;;) {
        std::shared_ptr<Connection> idlest;
        std::int64_t since = std::numeric_limits<std::int64_t>::max();
        for (const auto& c : connections) {
            const auto t = c->idle_since.load();
            if (t > 0 && t < since) {
                idlest = c;
                since = t;
            }
        }
        if (!idlest) return nullptr;
        if (idlest->idle_since.compare_exchange_strong(since, Connection::kEvicted)) {
            ++leaving;
            return idlest;
        }
        // Its next request began meanwhile; look again.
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
    // Triggers come from any thread; what follows runs on the acceptor's I/O thread, the only one
    // that touches the acceptor, the signal watch, the refusal log and the stop timer. Posted work
    // holds what it needs itself: the server may be gone by the time it runs.
    asio::post(acceptor_->get_executor(), [acceptor = acceptor_, signals = signals_, refusals = refusals_,
                                           tracker = tracker_, timer = stop_timer_, grace = settings_.grace,
                                           mercy = settings_.mercy] {
        boost::system::error_code ec;
        acceptor->close(ec);
        if (signals) signals->cancel();
        refusals->stop();
        // Idle keep-alive connections go at once; requests in progress get the grace period,
        // then a last chance before their connections are closed.
        tracker->close_connections(true);
        timer->expires_after(grace);
        timer->async_wait([tracker, timer, mercy](const boost::system::error_code& ec) {
            if (ec) return;
            tracker->close_connections(true);
            timer->expires_after(mercy);
            timer->async_wait([tracker, timer](const boost::system::error_code& ec2) {
                if (ec2) return;
                tracker->close_connections(false);
                tracker->finish();
            });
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
    if (stop_timer_) asio::post(stop_timer_->get_executor(), [t = stop_timer_] { t->cancel(); });
    // Requests still queued for a key check or a pool thread do not start once the server has
    // stopped: they would act on a daemon that is exiting, and delay its exit without bound.
    runtime_.blocking().close();
    if (receiver_) {
        receiver_->close();  // lets the waiting shutdown task end
        // A task the pool dropped unrun leaves a broken promise, which is ready as well.
        if (receiver_task_.valid()) receiver_task_.wait();
    }
}

}  // namespace api
