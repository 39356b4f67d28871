// The UAPI client against scripted endpoints that stall, trickle or flood: one
// deadline holds for the whole exchange, the reply size is capped, and a failed
// exchange drops its connection so the next one starts clean.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "unit/unix_listener.hpp"
#include "../../wgctrl/src/linux/uapi_client.hpp"
#include "../../wgctrl/src/linux/uapi_interface.hpp"

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;
using namespace std::chrono_literals;

namespace {

// A unix socket served by one thread; each accepted connection runs the next
// script (then the default one, which answers every request with errno=0).
class ScriptedUapi {
public:
    using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

    ScriptedUapi() {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedUapi() {
        stop_ = true;
        thread_.join();
        listener_.reset();
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return listener_->path(); }
    int connections() const { return connections_; }
    void next(Script s) {
        std::lock_guard lock(mu_);
        scripts_.push_back(std::move(s));
    }

    // Reads one request (up to its blank line); false when the client went away.
    static bool read_request(int fd, const std::atomic<bool>& stop) {
        std::string buf;
        char tmp[4096];
        while (!stop && buf.find("\n\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        return !stop;
    }
    // Waits until the client closes the connection.
    static void until_closed(int fd, const std::atomic<bool>& stop) {
        char tmp[4096];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (::recv(fd, tmp, sizeof tmp, 0) <= 0) return;
        }
    }
    static void answer_all(int fd, const std::atomic<bool>& stop) {
        while (read_request(fd, stop)) (void)::send(fd, "errno=0\n\n", 9, MSG_NOSIGNAL);
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_->fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            Script s = answer_all;
            {
                std::lock_guard lock(mu_);
                if (!scripts_.empty()) {
                    s = std::move(scripts_.front());
                    scripts_.pop_front();
                }
            }
            s(c, stop_);
            ::close(c);
        }
    }

    std::string dir_ = testing_unix::temp_dir("hvuapic");
    std::unique_ptr<testing_unix::UnixListener> listener_ =
        std::make_unique<testing_unix::UnixListener>(dir_ + "/wgt0.sock", 4);
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::deque<Script> scripts_;
};

// One byte at a time, each well inside the deadline, never finishing the reply.
void trickle(int fd, const std::atomic<bool>& stop) {
    if (!ScriptedUapi::read_request(fd, stop)) return;
    for (int i = 0; i < 500 && !stop; ++i) {
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(10ms);
    }
}

void silent(int fd, const std::atomic<bool>& stop) {
    if (ScriptedUapi::read_request(fd, stop)) ScriptedUapi::until_closed(fd, stop);
}

// Takes the connection and never reads from it: a large request cannot be written.
void deaf(int fd, const std::atomic<bool>& stop) {
    for (int i = 0; i < 500 && !stop; ++i) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 10) > 0) return;
    }
}

// Lines without the closing blank line, more than the cap allows.
void flood(int fd, const std::atomic<bool>& stop) {
    if (!ScriptedUapi::read_request(fd, stop)) return;
    const std::string lines(8192, 'a');
    (void)::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    ScriptedUapi::until_closed(fd, stop);
}

// A complete reply of exactly `size` bytes.
ScriptedUapi::Script reply_of_size(std::size_t size) {
    return [size](int fd, const std::atomic<bool>& stop) {
        if (!ScriptedUapi::read_request(fd, stop)) return;
        std::string reply = "listen_port=1\n";
        reply += "x=" + std::string(size - reply.size() - std::string("\nerrno=0\n\n").size() - 2, 'y');
        reply += "\nerrno=0\n\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ScriptedUapi::until_closed(fd, stop);
    };
}

constexpr lx::UapiLimits kLimits{200ms, 4096};

TEST(UapiClientLimits, StalledTrickledOrOversizedExchangesFailAndTheNextOneStartsClean) {
    struct Case {
        const char* what;
        ScriptedUapi::Script script;
        std::string request;
        const char* expect;  // part of the failure text; nullptr: succeeds
    };
    const Case cases[] = {
        {"reply trickles", trickle, "get=1\n\n", "no complete reply within 200 ms"},
        {"no reply", silent, "get=1\n\n", "no complete reply within 200 ms"},
        {"request not read", deaf, "set=1\n" + std::string(4 << 20, 'a') + "\n\n", "no complete reply within 200 ms"},
        {"reply too large", flood, "get=1\n\n", "reply larger than 4096 bytes"},
        {"reply exactly at the cap", reply_of_size(4096), "get=1\n\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedUapi server;
        server.next(c.script);
        lx::UapiClient client(server.path(), kLimits);
        const auto t0 = std::chrono::steady_clock::now();
        std::expected<void, lx::UapiFailure> first;
        if (c.request.starts_with("get")) {
            if (auto r = client.get(); !r) first = std::unexpected(r.error());
        } else {
            first = client.set(c.request);
        }
        if (!c.expect) {
            EXPECT_TRUE(first.has_value()) << first.error().detail;
            continue;
        }
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().detail, "UAPI socket " + server.path() + ": " + c.expect);
        // The whole exchange is bounded, not each read: the trickle would never end otherwise.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        // The stalled connection is dropped; the next exchange opens a new one and works.
        EXPECT_TRUE(client.set("set=1\n\n").has_value());
        EXPECT_EQ(server.connections(), 2);
    }
}

TEST(UapiClientLimits, InterfaceReportsAMissedDeadlineAsInternal) {
    ScriptedUapi server;
    server.next(trickle);
    auto iface = lx::WgUapiInterface::attach("wgt0", server.path(), 0, kLimits);
    auto stats = iface->get_traffic_stats();
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error(), wg::WgError::internal("Failed to read traffic counters: UAPI socket " + server.path() +
                                                   ": no complete reply within 200 ms"));
    wg::WgPeerConfig p;
    p.pubkey = wg::encode_key(wg::Key{1});
    EXPECT_TRUE(iface->add_peer(p).has_value());
}

}  // namespace
