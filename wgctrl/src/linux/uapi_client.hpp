#pragma once
// Client of one UAPI unix socket. Keeps its connection open between requests;
// any transport error, missed deadline, oversized reply or nonzero errno drops it
// so the next request starts on a fresh connection.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "../common/secret.hpp"

namespace wgctrl::linux_ {

using wgctrl::platform_specific::common::SecretString;

struct UapiFailure {
    int os_error = 0;      // transport failure (errno), 0 when the reply said errno=N
    int uapi_errno = 0;    // errno= value of the reply
    std::string detail;    // readable form for error messages
};

// A get=1 reply from wireguard-go takes about 470 bytes per peer with counters at
// full width (public and preshared key, protocol version, an IPv6 endpoint,
// handshake time, counters, keepalive, one IPv4 and one IPv6 allowed IP; measured
// 415 with zero counters), and at most 55 bytes per further allowed IP: 10,000
// such peers take about 4.7 MB. 32 MiB holds that seven times over, or 10,000
// peers with about 50 allowed IPs each.
inline constexpr std::size_t kMaxUapiReply = 32u << 20;

struct UapiLimits {
    // One deadline for the whole exchange: connect, write, and every byte of the reply.
    std::chrono::milliseconds deadline{10'000};
    std::size_t max_reply = kMaxUapiReply;
};

class UapiClient {
public:
    explicit UapiClient(std::string socket_path, UapiLimits limits = {});
    ~UapiClient();
    UapiClient(const UapiClient&) = delete;
    UapiClient& operator=(const UapiClient&) = delete;

    // Sends one set request; success means the reply was "errno=0".
    std::expected<void, UapiFailure> set(std::string_view request);
    // Sends "get=1" and returns the whole reply text (ending in "errno=N\n\n"). It
    // carries the private key, so it is scrubbed when it goes.
    std::expected<SecretString, UapiFailure> get();

    // An empty set request, answered at once by an implementation that works: proof of life
    // that costs no reply and carries no key. `limit` replaces the usual deadline.
    std::expected<void, UapiFailure> ping(std::chrono::milliseconds limit);

    const std::string& path() const { return path_; }
    void disconnect();

    // True when something accepts connections on the path right now.
    static bool answers(const std::string& socket_path);

private:
    std::expected<SecretString, UapiFailure> exchange(std::string_view request, std::chrono::milliseconds limit);

    std::string path_;
    UapiLimits limits_;
    int fd_ = -1;
};

}  // namespace wgctrl::linux_
