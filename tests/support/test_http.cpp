/*
 * Builds request bytes and exchanges them with a server over a blocking TCP socket, using poll to
 * keep reads within a deadline. Received bytes collect in one buffer per connection; read_reply
 * cuts a single response off its front and leaves the rest for the next call, so several replies
 * on one connection can be read in turn. fill and closed_within both add to that buffer. roundtrip
 * joins the steps for a single exchange.
 */
#include "support/test_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace testhttp {

std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    // These record what the caller supplied, compared in lower case, so a deliberately wrong
    // header goes out untouched: "content-length: 10" with the body "abc" gets no second length.
    bool host = false, framing = false;
    for (const auto& [k, v] : headers) {
        std::string lower;
        for (char c : k) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        host = host || lower == "host";
        framing = framing || lower == "content-length" || lower == "transfer-encoding";
    }
    if (!host) out += "Host: test\r\n";
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    if (!body.empty() && !framing) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out.append(body);
    return out;
}

Conn::Conn(std::uint16_t port, const std::string& host) {
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd_);
        // Marks the connection as failed for ok(), and keeps the destructor from closing a number
        // the system may have handed out again.
        fd_ = -1;
        return;
    }
    // Sends small writes at once; otherwise Nagle's algorithm could hold back and merge the pieces
    // of a request that a test splits on purpose.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

bool Conn::send(std::string_view data) {
    while (!data.empty()) {
        // The kernel may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<Reply> Conn::read_reply(std::chrono::milliseconds timeout, bool head_request) {
    // One deadline covers head and body together, so a server that trickles bytes can't stretch
    // the wait.
    const auto deadline = Clock::now() + timeout;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    Reply r;
    std::string_view head(buf_.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
    // In "HTTP/1.1 200 OK" the code sits at offset 9, which is why the line needs at least 12
    // characters.
    r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name;
        for (char c : line.substr(0, colon))
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers[name] = std::string(value);
    }
    buf_.erase(0, head_end + 4);
    // Must be checked before the headers: a reply to HEAD or a 304 may state a Content-Length, and
    // waiting for those bytes would run into the deadline. A 1xx reply is returned by itself, and
    // the next call reads the one after it.
    if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
        // No body by definition.
    } else if (r.headers.count("content-length")) {
        const std::size_t len = std::stoul(r.headers["content-length"]);
        while (buf_.size() < len)
            if (!fill(deadline)) return std::nullopt;
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
    } else if (r.header("transfer-encoding") == "chunked") {
        for (;;) {
            std::size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (!fill(deadline)) return std::nullopt;
            // The size is hexadecimal, and stoul stops at the first other character, so a chunk
            // extension is ignored. For "5\r\nhello\r\n" eol is 1, the chunk takes 1 + 2 + 5 + 2 =
            // 10 bytes, and its data starts at offset 3.
            const std::size_t len = std::stoul(buf_.substr(0, eol), nullptr, 16);
            while (buf_.size() < eol + 2 + len + 2)
                if (!fill(deadline)) return std::nullopt;
            r.body += buf_.substr(eol + 2, len);
            buf_.erase(0, eol + 2 + len + 2);
            // Tested after the erase, so the closing "0\r\n\r\n" is gone from the buffer and the
            // next reply starts clean.
            if (len == 0) break;
        }
    } else {
        // Without framing the body runs until fill fails, which a close, an error and the deadline
        // all cause.
        while (fill(deadline)) {
        }
        r.body = std::move(buf_);
        buf_.clear();
    }
    return r;
}

bool Conn::closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Zero is let through, unlike in fill, so a timeout of 0 still takes one look at the
        // socket.
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return false;
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means an orderly close and a negative result a reset; both count as closed.
        if (n <= 0) return true;
        buf_.append(tmp, static_cast<std::size_t>(n));
    }
}

// Returns after a single successful recv, which may bring just part of what is needed, so callers
// loop and test the buffer again.
bool Conn::fill(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal is no failure: the loop works out the time left afresh and waits again.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<Reply> roundtrip(std::uint16_t port, std::string_view raw, std::chrono::milliseconds timeout,
                               const std::string& host) {
    Conn c(port, host);
    if (!c.ok() || !c.send(raw)) return std::nullopt;
    // The connection closes on return, so bytes beyond the first reply are dropped; use Conn
    // directly to look at them.
    return c.read_reply(timeout);
}

}  // namespace testhttp
