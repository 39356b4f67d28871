#pragma once
// A scripted UAPI endpoint on a unix socket, standing in for wireguard-go: it records every
// request and answers each with what the test's reply function gives.
#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "unit/unix_listener.hpp"

namespace testing_unix {

// Scripted UAPI endpoint: records every request, answers with `reply`.
class FakeUapi {
public:
    using Reply = std::function<std::string(const std::string& request)>;

    explicit FakeUapi(std::string path) : listener_(std::move(path), 16) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeUapi() {
        stop_ = true;
        thread_.join();
    }
    void set_reply(Reply r) {
        std::lock_guard lock(mu_);
        reply_ = std::move(r);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int connections() const { return connections_; }
    // Next accepted connection is closed after its first reply, as an
    // implementation that restarted its listener would do.
    void close_after_next_reply() { close_after_reply_ = true; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string buf;
        char tmp[4096];
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buf.find("\n\n")) != std::string::npos) {
                std::string req = buf.substr(0, end + 2);
                buf.erase(0, end + 2);
                std::string answer;
                {
                    std::lock_guard lock(mu_);
                    requests_.push_back(req);
                    answer = reply_ ? reply_(req) : "errno=0\n\n";
                }
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                if (close_after_reply_.exchange(false)) return;
            }
        }
    }

    testing_unix::UnixListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> close_after_reply_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    Reply reply_;
    std::vector<std::string> requests_;
};

}  // namespace testing_unix
