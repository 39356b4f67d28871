#pragma once
// A deliberately dumb HTTP/1.1 client over a raw socket, so tests can send exactly the bytes
// they mean (broken request lines, split headers, lying Content-Length) and see exactly what
// the server does with the connection afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testhttp {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; the last value wins
    std::string body;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string{} : it->second;
    }
};

// One request's bytes. Host is added unless the caller gives one; Content-Length is added for a
// non-empty body unless the caller gives a framing header.
std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    std::string_view body = {});

class Conn {
public:
    // Connects to host:port over loopback ("127.0.0.1" or "::1"); check ok().
    explicit Conn(std::uint16_t port, const std::string& host = "127.0.0.1");
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // False when the peer has gone (EPIPE, ECONNRESET) before everything was written.
    bool send(std::string_view data);

    // Reads one response (Content-Length or chunked framing, or to close for neither); the answer
    // to a HEAD request (`head_request`) has no body whatever its headers say.
    // Nothing on timeout, on a close before a full response, or on garbage.
    std::optional<Reply> read_reply(std::chrono::milliseconds timeout = 5000ms, bool head_request = false);

    // True when the peer closes (FIN or reset) within `timeout`; data arriving meanwhile is kept.
    bool closed_within(std::chrono::milliseconds timeout);

    const std::string& pending() const { return buf_; }

private:
    // Appends what arrives before the deadline; false on timeout, close or error.
    bool fill(Clock::time_point deadline);

    int fd_ = -1;
    std::string buf_;
};

// Connect, send, read one reply.
std::optional<Reply> roundtrip(std::uint16_t port, std::string_view raw, std::chrono::milliseconds timeout = 5000ms,
                               const std::string& host = "127.0.0.1");

}  // namespace testhttp
