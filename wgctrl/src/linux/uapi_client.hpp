#pragma once
// Blocking client of one UAPI unix socket. Keeps its connection open between
// requests; any transport error or nonzero errno drops it so the next request
// starts on a fresh connection.
#include <expected>
#include <string>
#include <string_view>

namespace wgctrl::linux_ {

struct UapiFailure {
    int os_error = 0;      // transport failure (errno), 0 when the reply said errno=N
    int uapi_errno = 0;    // errno= value of the reply
    std::string detail;    // readable form for error messages
};

class UapiClient {
public:
    explicit UapiClient(std::string socket_path);
    ~UapiClient();
    UapiClient(const UapiClient&) = delete;
    UapiClient& operator=(const UapiClient&) = delete;

    // Sends one set request; success means the reply was "errno=0".
    std::expected<void, UapiFailure> set(std::string_view request);
    // Sends "get=1" and returns the whole reply text (ending in "errno=N\n\n").
    std::expected<std::string, UapiFailure> get();

    const std::string& path() const { return path_; }
    void disconnect();

    // True when something accepts connections on the path right now.
    static bool answers(const std::string& socket_path);

private:
    std::expected<std::string, UapiFailure> exchange(std::string_view request);
    int connect_if_needed();

    std::string path_;
    int fd_ = -1;
};

}  // namespace wgctrl::linux_
