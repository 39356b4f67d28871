#include "uapi_client.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "os_error.hpp"
#include "uapi_codec.hpp"

namespace wgctrl::linux_ {

namespace {

// A reply larger than this is not from a sane implementation (a get for
// 100k peers is well below it).
constexpr std::size_t kMaxReply = 256u << 20;
constexpr int kIoTimeoutSeconds = 10;

int open_connected(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A hung implementation must not hang the caller (and its interface lock) forever.
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

UapiFailure transport_failure(const std::string& path, int err) {
    return UapiFailure{err, 0, "UAPI socket " + path + ": " + os_error_text(err)};
}

}  // namespace

UapiClient::UapiClient(std::string socket_path) : path_(std::move(socket_path)) {}

UapiClient::~UapiClient() { disconnect(); }

void UapiClient::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool UapiClient::answers(const std::string& socket_path) {
    const int fd = open_connected(socket_path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int UapiClient::connect_if_needed() {
    if (fd_ >= 0) return 0;
    fd_ = open_connected(path_);
    return fd_ < 0 ? errno : 0;
}

std::expected<std::string, UapiFailure> UapiClient::exchange(std::string_view request) {
    // A kept connection may have been closed by the implementation since the
    // last call; one fresh attempt is made when nothing was written yet.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = fd_ < 0;
        if (int err = connect_if_needed(); err != 0) return std::unexpected(transport_failure(path_, err));
        std::size_t sent = 0;
        int err = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (err != 0) {
            disconnect();
            if (!fresh && sent == 0 && (err == EPIPE || err == ECONNRESET)) continue;
            return std::unexpected(transport_failure(path_, err));
        }
        std::string reply;
        char buf[16384];
        while (!uapi::reply_complete(reply)) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n == 0 ? ECONNRESET : errno;
                if (err == EAGAIN) err = ETIMEDOUT;
                break;
            }
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply.size() > kMaxReply) {
                err = EMSGSIZE;
                break;
            }
        }
        if (err != 0) {
            disconnect();
            // An idle connection that the other side had closed reads EOF at once.
            if (!fresh && reply.empty() && err == ECONNRESET) continue;
            return std::unexpected(transport_failure(path_, err));
        }
        return reply;
    }
    return std::unexpected(transport_failure(path_, ECONNRESET));
}

std::expected<void, UapiFailure> UapiClient::set(std::string_view request) {
    auto reply = exchange(request);
    if (!reply) return std::unexpected(reply.error());
    auto code = uapi::parse_errno_reply(*reply);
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

std::expected<std::string, UapiFailure> UapiClient::get() { return exchange(uapi::get_request); }

}  // namespace wgctrl::linux_
