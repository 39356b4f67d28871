#include "api/connection.hpp"

#include <boost/asio/post.hpp>
#include <algorithm>

namespace api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::int64_t now_ticks() {
    // Never 0: that means "not idle".
    return std::max<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1);
}

}  // namespace

// New connections count as idle since their accept, so the acceptor may take them to make room.
Connection::Connection(Stream::socket_type socket) : stream(std::move(socket)), word_(pack(Phase::Idle, now_ticks())) {
    boost::system::error_code ec;
    // One write per answer, but pipelined answers must not wait for the last ACK.
    stream.socket().set_option(tcp::no_delay(true), ec);
    // For `send_now`; the asynchronous operations do not mind.
    stream.socket().non_blocking(true, ec);
}

template <class Allowed>
bool Connection::move(Phase to, Allowed allowed) {
    auto w = word_.load();
    const auto next = pack(to, to == Phase::Idle ? now_ticks() : 0);
    do {
        if (!allowed(unpack(w).phase)) return false;
    } while (!word_.compare_exchange_weak(w, next));
    return true;
}

bool Connection::enter(Phase to) {
    if (to == Phase::ReadingHeader) ++requests_;
    return move(to, [](Phase p) { return p != Phase::Closing; });
}

bool Connection::pass_key_check() {
    return move(Phase::Handler, [](Phase p) { return p == Phase::KeyCheck; });
}

std::int64_t Connection::idle_since() const {
    const auto w = unpack(word_.load());
    return w.phase == Phase::Idle ? w.since : 0;
}

bool Connection::evict_if_idle_since(std::int64_t since) {
    auto expected = pack(Phase::Idle, since);
    if (!word_.compare_exchange_strong(expected, pack(Phase::Closing, 0))) return false;
    asio::post(stream.get_executor(), [self = shared_from_this()] { self->close_socket(); });
    return true;
}

void Connection::close_by_force(bool between_requests_only) {
    const bool moved = move(Phase::Closing, [between_requests_only](Phase p) {
        if (p == Phase::Closing) return false;
        return !between_requests_only || p == Phase::Idle || p == Phase::ReadingHeader;
    });
    if (moved) asio::post(stream.get_executor(), [self = shared_from_this()] { self->close_socket(); });
}

void Connection::close() {
    move(Phase::Closing, [](Phase p) { return p != Phase::Closing; });
    std::lock_guard lock(socket_mutex_);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
}

// On the session's thread. Once closed, the descriptor may be another file's: `send_now` checks
// the phase under the same lock.
void Connection::close_socket() {
    std::lock_guard lock(socket_mutex_);
    boost::system::error_code ec;
    stream.socket().close(ec);
}

std::size_t Connection::send_now(std::string_view out) {
    std::lock_guard lock(socket_mutex_);
    if (closing()) return 0;
    boost::system::error_code ec;
    const std::size_t sent = stream.socket().write_some(asio::buffer(out.data(), out.size()), ec);
    return ec ? 0 : sent;  // a real error shows again when the rest is written
}

void Connection::watch_client() { look(requests_); }

void Connection::unwatch() {
    boost::system::error_code ec;
    stream.socket().cancel(ec);
}

// A peek, since reading would take the bytes of a pipelined request: nothing yet, wait for more;
// data, a pipelined request, so the client is there; end of stream or an error, gone. Peeks first,
// as a wait does not report what arrived before it began. A wake-up meant for an earlier request
// (already done when its cancel came) does nothing.
void Connection::look(std::uint64_t request) {
    if (requests_ != request || phase() != Phase::KeyCheck) return;
    char byte;
    boost::system::error_code ec;
    stream.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        stream.socket().async_wait(tcp::socket::wait_read,
                                   [self = shared_from_this(), request](const boost::system::error_code& e) {
                                       if (!e) self->look(request);
                                   });
    } else if (ec) {
        move(Phase::Closing, [](Phase p) { return p == Phase::KeyCheck; });
    }
}

void Connection::watch_stream_client(std::function<void()> gone) {
    if (phase() != Phase::Streaming) return;
    char sink[256];
    boost::system::error_code ec;
    stream.socket().receive(asio::buffer(sink), 0, ec);
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
        stream.socket().async_wait(tcp::socket::wait_read,
                                   [self = shared_from_this(), gone = std::move(gone)](const boost::system::error_code& e) mutable {
                                       if (!e) self->watch_stream_client(std::move(gone));
                                   });
        return;
    }
    if (move(Phase::Closing, [](Phase p) { return p == Phase::Streaming; })) gone();
}

}  // namespace api
