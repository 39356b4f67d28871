#include "api/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

#include "api/events/broker.hpp"
#include "api/framework_errors.hpp"
#include "api/listener.hpp"
#include "api/offload.hpp"
#include "api/response_text.hpp"
#include "api/tokenauth.hpp"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// What a connection between requests reads first; the header reader goes on from there.
constexpr std::size_t kFirstRead = 4096;

// One request and what is known of it. Shared with the pool thread that serves it, so no pool job
// holds a reference into a coroutine; only one thread touches it at a time.
struct Exchange {
    http::request_parser<http::empty_body> head;
    std::optional<http::request_parser<http::string_body>> with_body;  // takes over `head`
    const http::request_header<>* header = &head.get().base();
    std::optional<tcp::endpoint> remote;
    bool keep_alive_asked = false;
    bool body_consumed = true;  // false: the connection cannot carry another request
    const Route* route = nullptr;
    std::vector<std::string> params;
    std::size_t body_limit = 0;

    void expect_body() {
        with_body.emplace(std::move(head));
        with_body->body_limit(body_limit);
        header = &with_body->get().base();
    }
};
using ExchangePtr = std::shared_ptr<Exchange>;
using ConnectionPtr = std::shared_ptr<Connection>;

// An answer as it goes out, and how much of it has gone already. No text: nobody to answer.
struct Answer {
    std::string text;
    std::size_t sent = 0;
    bool keep_alive = false;
    std::shared_ptr<events::Stream> events;  // the answer stays open for these
};

const boost::system::error_category& http_error_category() {
    return http::make_error_code(http::error::bad_method).category();
}

std::string_view field(const http::request_header<>& h, http::field f) {
    auto it = h.find(f);
    return it == h.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
}

// The answer's bytes. Without a usable request header (`header_ok` false) framework errors are
// JSON and the version is HTTP/1.1.
Answer make_answer(const SessionContext& ctx, const Exchange& ex, Response res, bool header_ok) {
    const http::request_header<>* header = header_ok ? ex.header : nullptr;
    Answer a;
    a.keep_alive = header_ok && ex.body_consumed && ex.keep_alive_asked && !ctx.stopping;
    if (res.framework_error) {
        auto rendered =
            render_framework_error(res.status, header ? field(*header, http::field::accept) : std::string_view{});
        res.content_type = std::move(rendered.content_type);
        res.body = std::move(rendered.body);
    }
    const bool head = header && header->method() == http::verb::head;
    if (res.events && !head) {
        // No length: the stream's body ends when the connection does.
        a.keep_alive = false;
        a.events = std::move(res.events);
        a.text = "HTTP/1.1 200 OK\r\nServer: halvane-vpnd\r\nContent-Type: text/event-stream\r\n"
                 "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
        return a;
    }
    a.text = response_text(res, header ? header->version() : 11, a.keep_alive, head);
    return a;
}

// Carries an event stream's events until the daemon stops, the stream is cut off for falling
// behind, or the client goes (found at the next write; a comment line goes out when idle).
Task<void> stream_events(const SessionContext& ctx, ConnectionPtr conn, std::shared_ptr<events::Stream> stream) {
    struct Wait {
        explicit Wait(IoExecutor ex) : timer(std::move(ex)) {}
        IoTimer timer;
        bool ready = false;
    };
    auto wait = std::make_shared<Wait>(conn->stream.get_executor());
    // Publishers wake the stream on its own thread; a stream cut off while a write to a client
    // that reads nothing hangs ends that write now.
    stream->set_waker([executor = conn->stream.get_executor(), weak_wait = std::weak_ptr<Wait>(wait),
                       weak_conn = std::weak_ptr<Connection>(conn), weak_stream = std::weak_ptr<events::Stream>(stream)] {
        asio::post(executor, [weak_wait, weak_conn, weak_stream] {
            auto w = weak_wait.lock();
            if (!w) return;
            w->ready = true;
            w->timer.cancel();
            auto c = weak_conn.lock();
            auto s = weak_stream.lock();
            if (c && s && s->cut()) c->stream.cancel();
        });
    });
    if (!conn->enter(Phase::Streaming)) co_return;
    // A client that goes frees its place among the streams now, not at the next write.
    conn->watch_stream_client([weak_wait = std::weak_ptr<Wait>(wait), weak_conn = std::weak_ptr<Connection>(conn)] {
        if (auto w = weak_wait.lock()) {
            w->ready = true;
            w->timer.cancel();
        }
        if (auto c = weak_conn.lock()) c->stream.cancel();
    });
    static constexpr std::string_view keep_alive = ": keep-alive\n\n";
    while (!conn->closing()) {
        wait->ready = false;
        auto batch = stream->take();
        boost::system::error_code ec;
        if (!batch.text.empty() && !batch.cut) {
            conn->stream.expires_after(ctx.settings.write_timeout);
            co_await asio::async_write(conn->stream, asio::buffer(batch.text), asio::redirect_error(use_task, ec));
            if (ec) break;
        }
        if (batch.ended || conn->closing()) break;
        if (wait->ready) continue;
        wait->timer.expires_after(ctx.settings.event_keep_alive);
        co_await wait->timer.async_wait(asio::redirect_error(use_task, ec));
        if (conn->closing()) break;
        if (!ec) {
            conn->stream.expires_after(ctx.settings.write_timeout);
            co_await asio::async_write(conn->stream, asio::buffer(keep_alive), asio::redirect_error(use_task, ec));
            if (ec) break;
        }
    }
    stream->set_waker({});
}

// Made and sent on the pool thread; the session writes what is left.
Answer send_answer(const SessionContext& ctx, Connection& conn, const Exchange& ex, Response res) {
    auto a = make_answer(ctx, ex, std::move(res), true);
    a.sent = conn.send_now(a.text);
    return a;
}

// The key check of `ex`, on a pool thread. Nothing when the connection closed before the check's
// turn came (the client left, or the server stopped): it is not worth its cost.
std::optional<tokenauth::AuthResult> check_key(const SessionContext& ctx, const Connection& conn,
                                               const Exchange& ex) {
    if (conn.closing()) return std::nullopt;
    if (ctx.settings.on_key_check) ctx.settings.on_key_check();
    std::vector<std::string_view> values;
    const auto& h = *ex.header;
    for (auto it = h.find(http::field::authorization); it != h.end() && it->name() == http::field::authorization;
         ++it)
        values.emplace_back(it->value().data(), it->value().size());
    return tokenauth::check_api_key(ctx.state.get<tokenauth::AuthKeyProvider>(), values);
}

// The answer to a request whose key did not pass; nothing when it passed.
std::optional<Response> refusal(tokenauth::AuthResult auth) {
    if (auth == tokenauth::AuthResult::Ok) return std::nullopt;
    return Response::framework(auth == tokenauth::AuthResult::Unauthorized ? http::status::unauthorized
                                                                           : http::status::internal_server_error);
}

Response call_handler(const SessionContext& ctx, const Exchange& ex, std::string body) {
    Request req{*ex.header, ex.params, ex.remote, ctx.state, ctx.shutdown, std::move(body)};
    try {
        return ex.route->handler(req);
    } catch (const std::exception& e) {
        spdlog::error("Handler {} failed: {}", ex.route->name, e.what());
    } catch (...) {
        spdlog::error("Handler {} failed", ex.route->name);
    }
    return Response::framework(http::status::internal_server_error);
}

// Whether a protected request's body is wholly in the buffer already (or is not to be read), so
// that the key check, the body and the handler can follow each other on one pool thread.
bool body_at_hand(const Exchange& ex, const beast::flat_buffer& buffer) {
    if (!ex.route->json_body) return true;
    if (ex.head.chunked()) return false;
    const auto length = ex.head.content_length().value_or(0);
    return length <= ex.body_limit && length <= buffer.size();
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

// Reads the next request header. Its parse error, if any; nothing when there is nobody to answer
// (closed, reset, timed out, or taken to make room).
Task<std::optional<boost::system::error_code>> read_header(const SessionContext& ctx, Connection& conn,
                                                           Exchange& ex, bool first) {
    ex.head.header_limit(static_cast<std::uint32_t>(ctx.settings.header_limit));
    ex.head.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked per route
    conn.stream.expires_after(first ? ctx.settings.header_timeout : ctx.settings.keep_alive);
    boost::system::error_code ec;
    if (conn.buffer.size() == 0) {
        // Nothing of the next request yet: the acceptor may take this connection to make room
        // until its first bytes are here. (A new one has been idle since accept.)
        if (!first && !conn.enter(Phase::Idle)) co_return std::nullopt;
        const auto n = co_await conn.stream.async_read_some(conn.buffer.prepare(kFirstRead),
                                                            asio::redirect_error(use_task, ec));
        conn.buffer.commit(n);
        if (ec) co_return std::nullopt;
    }
    if (!conn.enter(Phase::ReadingHeader)) co_return std::nullopt;
    co_await http::async_read_header(conn.stream, conn.buffer, ex.head, asio::redirect_error(use_task, ec));
    if (ec == http::error::header_limit) co_return ec;
    if (ec && (ec.category() != http_error_category() || ec == http::error::end_of_stream ||
               ec == http::error::partial_message))
        co_return std::nullopt;
    co_return ec;
}

// Quick handlers answer on the I/O thread; the others run on the blocking pool and the request
// resumes here when they are done. A handler whose turn comes after its connection was closed
// by force does not run: the server has stopped, and it must not act on a daemon that is exiting.
Task<Response> run_handler(const SessionContext& ctx, const ConnectionPtr& conn, const ExchangePtr& ex,
                           std::string body) {
    if (ex->route->quick) co_return call_handler(ctx, *ex, std::move(body));
    auto job = [ctx = &ctx, conn, ex, body = std::move(body)]() mutable -> std::optional<Response> {
        if (conn->closing()) return std::nullopt;
        return call_handler(*ctx, *ex, std::move(body));
    };
    auto res = co_await offload(ctx.runtime.blocking(), std::move(job));
    if (!res || !*res) co_return Response::framework(http::status::internal_server_error);
    co_return std::move(**res);
}

// The common protected request, whose body (if any) is here already: key check, body, handler
// and answer follow each other on one pool thread.
Task<Answer> serve_at_hand(const SessionContext& ctx, const ConnectionPtr& conn, const ExchangePtr& ex) {
    const std::size_t own_body = ex->route->json_body ? ex->head.content_length().value_or(0) : 0;
    if (ex->route->json_body) ex->expect_body();
    if (!conn->enter(Phase::KeyCheck)) co_return Answer{};
    auto check = [ctx = &ctx, conn, ex]() -> std::optional<Answer> {
        auto verdict = check_key(*ctx, *conn, *ex);
        if (!verdict) return Answer{};  // the client has gone: nothing to answer
        if (auto refused = refusal(*verdict)) return send_answer(*ctx, *conn, *ex, std::move(*refused));
        if (!conn->pass_key_check()) return Answer{};
        return std::nullopt;
    };
    auto handle = [ctx = &ctx, conn, ex]() -> Answer {
        std::string body;
        if (ex->with_body) {
            if (!parse_buffered(*ex->with_body, conn->buffer))
                return send_answer(*ctx, *conn, *ex, Response::framework(http::status::bad_request));
            body = std::move(ex->with_body->get().body());
            ex->body_consumed = true;
        }
        return send_answer(*ctx, *conn, *ex, call_handler(*ctx, *ex, std::move(body)));
    };
    // A pipelined request behind this one shows the client is there.
    const bool watch = conn->buffer.size() <= own_body;
    if (watch) conn->watch_client();
    auto answer = co_await offload_then<Answer>(ctx.runtime.verification(), std::move(check), std::move(handle));
    if (watch) conn->unwatch();
    if (!answer) co_return make_answer(ctx, *ex, Response::framework(http::status::internal_server_error), true);
    co_return std::move(*answer);
}

// A protected request whose body is still to come, or a route without a key: the key is checked
// before any of the body is read.
Task<Answer> serve_streamed(const SessionContext& ctx, const ConnectionPtr& conn, const ExchangePtr& ex) {
    if (ex->route->needs_key) {
        // Whatever is buffered is this request's body, and more of it must come.
        if (!conn->enter(Phase::KeyCheck)) co_return Answer{};
        conn->watch_client();
        auto check = [ctx = &ctx, conn, ex] { return check_key(*ctx, *conn, *ex); };
        auto verdict = co_await offload(ctx.runtime.verification(), std::move(check));
        conn->unwatch();
        // A pool that refuses work is shutting down: a server fault, not the caller's.
        const auto result = verdict.value_or(tokenauth::AuthResult::InternalError);
        if (!result) co_return Answer{};  // the client has gone
        if (auto refused = refusal(*result)) co_return make_answer(ctx, *ex, std::move(*refused), true);
    }
    std::string body;
    if (ex->route->json_body) {
        if (ex->head.content_length() && *ex->head.content_length() > ex->body_limit)
            co_return make_answer(ctx, *ex, Response::framework(http::status::payload_too_large), true);
        if (!conn->enter(Phase::ReadingBody)) co_return Answer{};
        ex->expect_body();
        auto& parser = *ex->with_body;
        conn->stream.expires_after(ctx.settings.body_timeout);
        boost::system::error_code ec;
        if (auto expect = ex->header->find(http::field::expect); expect != ex->header->end() && !parser.is_done() &&
                                                                  beast::iequals(expect->value(), "100-continue")) {
            // Clients that ask wait for this before sending the body.
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(conn->stream, asio::buffer(go_on), asio::redirect_error(use_task, ec));
        }
        if (!ec && !parser.is_done())
            co_await http::async_read(conn->stream, conn->buffer, parser, asio::redirect_error(use_task, ec));
        if (ec == http::error::body_limit)
            co_return make_answer(ctx, *ex, Response::framework(http::status::payload_too_large), false);
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == http::error::partial_message ||
            ec == asio::error::operation_aborted)
            co_return Answer{};  // the client is gone or stalled
        if (ec) co_return make_answer(ctx, *ex, Response::framework(http::status::bad_request), false);
        body = std::move(parser.get().body());
        ex->body_consumed = true;
    }
    if (!conn->enter(Phase::Handler)) co_return Answer{};
    auto res = co_await run_handler(ctx, conn, ex, std::move(body));
    co_return make_answer(ctx, *ex, std::move(res), true);
}

// The answer to one request whose header has been read (`ec`: how it failed to parse).
Task<Answer> serve(const SessionContext& ctx, const ConnectionPtr& conn, const ExchangePtr& ex,
                   boost::system::error_code ec) {
    if (ec == http::error::header_limit)
        co_return make_answer(ctx, *ex, Response::framework(http::status::request_header_fields_too_large), false);
    if (ec) co_return make_answer(ctx, *ex, Response::framework(http::status::bad_request), false);
    const auto& head = ex->head;
    ex->keep_alive_asked = head.keep_alive();
    ex->body_consumed = !(head.chunked() || (head.content_length() && *head.content_length() > 0));
    const auto& h = *ex->header;
    const std::string_view target(h.target().data(), h.target().size());
    std::optional<std::string_view> content_type;
    if (auto it = h.find(http::field::content_type); it != h.end())
        content_type = std::string_view(it->value().data(), it->value().size());
    // HEAD is answered as GET, without the body (see `make_answer`).
    const auto method = h.method() == http::verb::head ? http::verb::get : h.method();
    auto match = ctx.router.match(method, target, content_type);
    if (!match.route) co_return make_answer(ctx, *ex, Response::framework(http::status::not_found), true);
    ex->route = match.route;
    ex->params = std::move(match.params);
    ex->body_limit = ex->route->body_limit ? ex->route->body_limit : ctx.settings.json_limit;
    if (ex->route->needs_key && body_at_hand(*ex, conn->buffer)) co_return co_await serve_at_hand(ctx, conn, ex);
    co_return co_await serve_streamed(ctx, conn, ex);
}

Task<void> session(const SessionContext& ctx, ConnectionPtr conn) {
    std::optional<tcp::endpoint> remote;
    {
        boost::system::error_code ec;
        auto ep = conn->stream.socket().remote_endpoint(ec);
        if (!ec) remote = ep;
    }
    bool first = true;
    while (!ctx.stopping) {
        auto ex = std::make_shared<Exchange>();
        ex->remote = remote;
        const auto read = co_await read_header(ctx, *conn, *ex, first);
        first = false;
        if (!read) break;
        Answer out = co_await serve(ctx, conn, ex, *read);
        if (out.text.empty() || !conn->enter(Phase::Writing)) break;
        boost::system::error_code ec;
        if (out.sent < out.text.size()) {
            conn->stream.expires_after(ctx.settings.write_timeout);
            co_await asio::async_write(conn->stream, asio::buffer(out.text) + out.sent,
                                       asio::redirect_error(use_task, ec));
        }
        if (ec) break;
        if (out.events) {
            co_await stream_events(ctx, conn, std::move(out.events));
            break;
        }
        if (!out.keep_alive) break;
    }
    conn->close();
}

}  // namespace

void start_session(const SessionContext& ctx, std::shared_ptr<Connection> conn, std::function<void()> on_end) {
    auto executor = conn->stream.get_executor();
    asio::co_spawn(executor, session(ctx, std::move(conn)), [on_end = std::move(on_end)](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                spdlog::error("Connection ended: {}", ex.what());
            } catch (...) {
            }
        }
        on_end();
    });
}

}  // namespace api
