#include "uapi_client.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "os_error.hpp"
#include "uapi_codec.hpp"

namespace wgctrl::linux_ {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kProbeLimit{1000};
constexpr std::size_t kReadChunk = 16384;

// Errors of this file's own making, told apart from the system's in messages.
constexpr int kDeadlinePassed = ETIMEDOUT;
constexpr int kReplyTooLarge = EMSGSIZE;

timeval to_timeval(std::chrono::milliseconds ms) {
    if (ms.count() <= 0) ms = std::chrono::milliseconds(1);  // 0 would mean "no limit"
    return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

// Connects within `limit` (a listener with a full backlog makes connect wait); the
// descriptor comes back non-blocking. -1 with errno set on failure.
int open_connected(const std::string& path, std::chrono::milliseconds limit) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval tv = to_timeval(limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        const int err = errno == EAGAIN ? kDeadlinePassed : errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// 0 once `fd` is ready for `events`, kDeadlinePassed when the deadline comes first.
int wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = left_until(deadline);
        if (left.count() <= 0) return kDeadlinePassed;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n > 0) return 0;  // errors and hang-ups show in the following send or recv
        if (n < 0 && errno != EINTR) return errno;
    }
}

std::string describe(const std::string& path, int err, const UapiLimits& limits, std::chrono::milliseconds limit) {
    std::string what;
    if (err == kDeadlinePassed)
        what = "no complete reply within " + std::to_string(limit.count()) + " ms";
    else if (err == kReplyTooLarge)
        what = "reply larger than " + std::to_string(limits.max_reply) + " bytes";
    else
        what = os_error_text(err);
    return "UAPI socket " + path + ": " + what;
}

}  // namespace

UapiClient::UapiClient(std::string socket_path, UapiLimits limits)
    : path_(std::move(socket_path)), limits_(limits) {}

UapiClient::~UapiClient() { disconnect(); }

void UapiClient::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool UapiClient::answers(const std::string& socket_path) {
    const int fd = open_connected(socket_path, kProbeLimit);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::expected<SecretString, UapiFailure> UapiClient::exchange(std::string_view request,
                                                              std::chrono::milliseconds limit) {
    // One deadline for everything below, reconnection included: an implementation that
    // trickles its reply must not hold the interface (and the daemon's exit) for longer.
    const auto deadline = Clock::now() + limit;
    auto failure = [&](int err) {
        disconnect();
        return std::unexpected(UapiFailure{err, 0, describe(path_, err, limits_, limit)});
    };
    // A kept connection may have been closed by the implementation since the
    // last call; one fresh attempt is made when nothing was written yet.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = fd_ < 0;
        if (fresh) {
            const auto left = left_until(deadline);
            if (left.count() <= 0) return failure(kDeadlinePassed);
            fd_ = open_connected(path_, left);
            if (fd_ < 0) return failure(errno);
        }
        std::size_t sent = 0;
        int err = 0;
        while (sent < request.size() && err == 0) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN) {
                err = wait_ready(fd_, POLLOUT, deadline);
            } else if (errno != EINTR) {
                err = errno;
            }
        }
        if (err != 0) {
            if (!fresh && sent == 0 && (err == EPIPE || err == ECONNRESET)) {
                disconnect();
                continue;
            }
            return failure(err);
        }
        SecretString reply;
        while (err == 0 && !uapi::reply_complete(reply.view())) {
            const std::size_t have = reply.size();
            if (have >= limits_.max_reply) {
                err = kReplyTooLarge;
                break;
            }
            // Read into the reply itself: it may carry the private key, and a stack
            // buffer or a grown string would leave copies behind.
            const std::size_t want = std::min(kReadChunk, limits_.max_reply - have);
            char* into = reply.extend(want);
            const ssize_t n = ::recv(fd_, into, want, 0);
            reply.truncate(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
            if (n > 0) continue;
            if (n == 0) err = ECONNRESET;
            else if (errno == EAGAIN) err = wait_ready(fd_, POLLIN, deadline);
            else if (errno != EINTR) err = errno;
        }
        if (err != 0) {
            // An idle connection that the other side had closed reads EOF at once.
            if (!fresh && reply.empty() && err == ECONNRESET) {
                disconnect();
                continue;
            }
            return failure(err);
        }
        return reply;
    }
    return failure(ECONNRESET);
}

std::expected<void, UapiFailure> UapiClient::set(std::string_view request) {
    auto reply = exchange(request, limits_.deadline);
    if (!reply) return std::unexpected(reply.error());
    auto code = uapi::parse_errno_reply(reply->view());
    if (!code) {
        disconnect();
        return std::unexpected(UapiFailure{0, -1, "UAPI reply is malformed"});
    }
    if (*code != 0) {
        // The implementation may have stopped reading mid-request; start clean next time.
        disconnect();
        return std::unexpected(UapiFailure{0, *code, "UAPI set refused: errno=" + std::to_string(*code)});
    }
    return {};
}

std::expected<SecretString, UapiFailure> UapiClient::get() { return exchange(uapi::get_request, limits_.deadline); }

std::expected<void, UapiFailure> UapiClient::ping(std::chrono::milliseconds limit) {
    auto reply = exchange("set=1\n\n", limit);
    if (!reply) return std::unexpected(reply.error());
    auto code = uapi::parse_errno_reply(reply->view());
    if (code && *code == 0) return {};
    disconnect();
    return std::unexpected(UapiFailure{0, code ? *code : -1, "UAPI socket " + path_ + ": an empty request was not answered errno=0"});
}

}  // namespace wgctrl::linux_
