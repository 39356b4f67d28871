#pragma once
// One client connection and the phase it is in. A connection lives on one I/O context from accept
// to close; its session moves it through the phases of each request on that context's thread:
//
//   Idle -> ReadingHeader -> [KeyCheck ->] [ReadingBody ->] Handler -> Writing -> Idle ...
//   (a header that does not parse, an unknown route or a refused key go straight to Writing;
//   a pipelined request goes from Writing straight to ReadingHeader)
//
// Others may move it, and only these ways:
//   - the acceptor, at the connection limit: Idle -> Closing, to make room;
//   - the stop sequence: Idle or ReadingHeader -> Closing at once, any phase -> Closing at its end;
//   - the pool thread that ran a passed key check: KeyCheck -> Handler;
//   - the session's client watch: KeyCheck or Streaming -> Closing when the client has gone.
// Closing is final, so whoever sees it knows that nothing more is to be done for the connection.
// An event stream stays open after its answer's header is written (Streaming); the stop ends it
// like Handler, at its end, after the stream has told the client.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace api {

using Stream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type,
                                          boost::beast::unlimited_rate_policy>;

enum class Phase : std::uint8_t {
    Idle,           // between requests, nothing of the next one received (or new, nothing yet)
    ReadingHeader,  // the request header is arriving
    KeyCheck,       // waiting for the API key check, or in it; the client is watched meanwhile
    ReadingBody,    // the key passed; the body is arriving
    Handler,        // the handler runs
    Writing,        // the answer goes out
    Streaming,      // an event stream's answer stays open and carries its events
    Closing,        // done: closed by the session, the acceptor, the stop sequence or a client gone
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(Stream::socket_type socket);

    Stream stream;
    // What has arrived and is not yet parsed: the rest of a request, or pipelined ones. Touched by
    // the session and, while a request is away on a pool thread, by that thread alone.
    boost::beast::flat_buffer buffer;

    Phase phase() const { return unpack(word_.load()).phase; }
    bool closing() const { return phase() == Phase::Closing; }
    // Counts requests begun; a client watch belongs to one request.
    std::uint64_t requests() const { return requests_; }

    // --- the session's own thread ---------------------------------------------------------
    // Moves to `to` unless the connection is Closing; false when it is. Idle records since when.
    bool enter(Phase to);
    // Watches the client while its key check waits: a client that closes, resets or half-closes
    // its side (as other servers take it) moves the connection to Closing, so the check is
    // dropped. Ends by itself once the phase leaves KeyCheck; `unwatch` stops the wait at once.
    void watch_client();
    void unwatch();
    // Watches an event stream's client, which sends nothing after its request: when it closes or
    // resets its side, the connection moves to Closing and `gone` runs on this thread, at once
    // rather than at the stream's next write. Whatever the client sends meanwhile is dropped.
    void watch_stream_client(std::function<void()> gone);
    // Shuts the sending side and closes; the phase goes to Closing.
    void close();

    // --- any thread -----------------------------------------------------------------------
    // Closes by force: the phase goes to Closing here, the socket closes on the session's thread.
    // `between_requests_only` leaves alone connections in the middle of a request.
    void close_by_force(bool between_requests_only);
    // At the connection limit: when Idle, takes the connection (Closing) and closes it on its own
    // thread. False when it left Idle meanwhile.
    bool evict_if_idle_since(std::int64_t since);
    // Since when the connection has been Idle (steady-clock ticks); 0 when it is not Idle.
    std::int64_t idle_since() const;

    // --- the pool thread that holds the request -------------------------------------------
    // Moves KeyCheck on to Handler; false when the connection is Closing.
    bool pass_key_check();
    // Sends what the socket takes at once, so the client has the answer before the request is back
    // on its own thread, which writes the rest. Nothing once Closing: the descriptor may already
    // be another file's.
    std::size_t send_now(std::string_view out);

private:
    struct Word {
        Phase phase;
        std::int64_t since;
    };
    static std::uint64_t pack(Phase p, std::int64_t since) {
        return (static_cast<std::uint64_t>(since) << 3) | static_cast<std::uint64_t>(p);
    }
    static Word unpack(std::uint64_t w) { return {static_cast<Phase>(w & 7), static_cast<std::int64_t>(w >> 3)}; }
    // Moves to `to` when `allowed(phase)`; false when it did not move.
    template <class Allowed>
    bool move(Phase to, Allowed allowed);
    void look(std::uint64_t request);
    void close_socket();

    // Phase and, while Idle, since when: one word, so the acceptor's take is one compare-and-swap.
    std::atomic<std::uint64_t> word_;
    std::uint64_t requests_ = 0;
    // Between a pool thread's send_now and the socket's close.
    std::mutex socket_mutex_;
};

}  // namespace api
