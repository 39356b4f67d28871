#pragma once
// What the benchmarks that drive the API on the real Linux backend share: a network
// namespace of their own, left behind on no exit path together with every child they
// started; a blocking keep-alive HTTP client; Argon2id key hashes; a bare interface
// on the userspace implementation.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../wgctrl/src/linux/uapi_interface.hpp"
#include "wgctrl/text.hpp"

namespace bench {

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;
using Clock = std::chrono::steady_clock;

inline std::string program = "bench";  // the prefix of failure messages

// Whether the userspace implementation the API's backend will start is there (found the way
// the daemon finds it, and exported for it); if not, prints why the benchmark is skipped.
inline bool userspace_or_skip() {
    const char* impl = std::getenv("WG_USERSPACE_IMPLEMENTATION");
    const std::string implementation = impl && *impl ? impl : "/usr/bin/wireguard-go";
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || ::access(implementation.c_str(), X_OK) != 0) {
        std::printf("%s: skipped (needs root, /dev/net/tun and %s)\n", program.c_str(), implementation.c_str());
        return false;
    }
    ::setenv("WG_USERSPACE_IMPLEMENTATION", implementation.c_str(), 1);
    return true;
}

inline double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
    std::exit(1);  // the namespace's exit handler ends the children and removes it
}

// Children of this process right now (the userspace implementation's processes, which the
// in-process backend started), by PID.
inline std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE* f = std::fopen(path, "r");
        if (!f) continue;
        char buf[512];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, the last ')' ends it.
        const char* close = std::strrchr(buf, ')');
        int ppid = 0;
        if (close && std::sscanf(close + 1, " %*c %d", &ppid) == 1 && ppid == self) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Resident memory in KiB of a process ("self" or a PID), from /proc/<p>/status; -1 if gone.
inline long rss_kib(const std::string& who = "self") {
    FILE* f = std::fopen(("/proc/" + who + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// A network namespace of this process's own (<prefix>-<pid>), entered before any thread
// exists so the server's threads and children live in it. On every way out (return,
// exit(), SIGINT/SIGTERM/SIGHUP) the children still running are ended by PID and the
// namespace is deleted, which takes its links with it.
class OwnNetns {
public:
    // `default_route`: a veth link with a default route, like a machine on a network.
    OwnNetns(const std::string& prefix, bool default_route) {
        name_() = prefix + "-" + std::to_string(::getpid());
        if (std::system(("ip netns add " + name_()).c_str()) != 0) {
            name_().clear();
            die("cannot add network namespace");
        }
        std::atexit(cleanup);
        const int fd = ::open(("/run/netns/" + name_()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) die("cannot enter network namespace " + name_());
        ::close(fd);
        if (std::system("ip link set lo up") != 0) die("cannot set lo up");
        if (default_route &&
            std::system("ip link add hvbnet type veth peer name hvbnetp && ip link set hvbnetp up && "
                        "ip link set hvbnet up && ip addr add 192.0.2.1/24 dev hvbnet && "
                        "ip route add default via 192.0.2.254 dev hvbnet") != 0)
            die("cannot set up the default route");
        // Signals go to one thread that cleans up; threads started later inherit the mask.
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            int sig = 0;
            sigwait(&set, &sig);
            std::fprintf(stderr, "%s: signal %d, cleaning up\n", program.c_str(), sig);
            cleanup();
            std::_Exit(128 + sig);
        }).detach();
    }
    ~OwnNetns() { cleanup(); }
    OwnNetns(const OwnNetns&) = delete;
    OwnNetns& operator=(const OwnNetns&) = delete;

    const std::string& name() const { return name_(); }

    // Once; a second caller (exit() while a signal's cleanup runs) waits until it is done.
    static void cleanup() {
        static std::mutex running;
        static bool done = false;
        const std::lock_guard lock(running);
        if (done || name_().empty()) return;
        done = true;
        end_children();
        (void)std::system(("ip netns del " + name_()).c_str());
        end_children();  // one the main thread started meanwhile
    }

private:
    // SIGTERM lets the implementation remove its socket; SIGKILL after 3 s.
    static void end_children() {
        auto children = own_children();
        for (pid_t pid : children) ::kill(pid, SIGTERM);
        for (int i = 0; i < 30 && !children.empty(); ++i) {
            std::erase_if(children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
            if (!children.empty()) ::usleep(100'000);
        }
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    static std::string& name_() {
        static std::string n;
        return n;
    }
};

inline std::string argon2id_hash(const std::string& key, unsigned long long ops, std::size_t mem_bytes) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, key.data(), key.size(), ops, mem_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
        die("crypto_pwhash_str_alg failed");
    return out;
}

// An interface on the userspace implementation, straight from the backend, with a key.
inline std::unique_ptr<lx::WgUapiInterface> fresh_interface(const std::string& name) {
    lx::CreateOptions o;
    const char* impl = std::getenv("WG_USERSPACE_IMPLEMENTATION");
    o.implementation = impl && *impl ? impl : "/usr/bin/wireguard-go";
    auto made = lx::WgUapiInterface::create(name, o);
    if (!made) die("cannot create " + name + ": " + made.error().msg);
    wg::Key priv;
    randombytes_buf(priv.data(), priv.size());
    if (!(*made)->configure({wg::encode_key(priv), std::nullopt})) die("cannot configure " + name);
    return std::move(*made);
}

// A minimal blocking HTTP/1.1 client on one keep-alive connection; just what the API's
// answers need (Content-Length bodies).
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port) : port_(port) {}
    ~HttpClient() { close(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    struct Reply {
        int status = 0;
        std::string body;
    };

    // The server closes a connection idle for its keep-alive time (5 s): a timed request
    // after other work starts on a fresh one, opened outside the timing.
    void reconnect_if_idle(std::chrono::milliseconds idle = std::chrono::milliseconds(1000)) {
        if (fd_ >= 0 && Clock::now() - last_ > idle) close();
        if (fd_ < 0) connect_or_die();
    }

    Reply send(const std::string& method, const std::string& target, const std::string& key,
               const std::string& body = {}) {
        if (fd_ < 0) connect_or_die();
        std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                           "\r\n";
        if (!body.empty()) head += "Content-Type: application/json\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // Head and body in one write, without copying a large body.
        std::size_t off = 0;
        const std::size_t total = head.size() + body.size();
        while (off < total) {
            iovec iov[2];
            int cnt = 0;
            if (off < head.size()) iov[cnt++] = {head.data() + off, head.size() - off};
            const std::size_t boff = off > head.size() ? off - head.size() : 0;
            if (boff < body.size()) iov[cnt++] = {const_cast<char*>(body.data()) + boff, body.size() - boff};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(cnt);
            const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (w <= 0) die("HTTP send failed");
            off += static_cast<std::size_t>(w);
        }
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
        const std::string rhead = in_.substr(0, end + 2);
        in_.erase(0, end + 4);
        Reply r;
        if (rhead.size() < 12 || rhead.compare(0, 5, "HTTP/") != 0) die("malformed HTTP answer");
        r.status = std::atoi(rhead.c_str() + 9);
        std::size_t length = 0;
        bool close_after = false;
        for (std::size_t pos = 0; pos < rhead.size();) {
            const std::size_t eol = rhead.find("\r\n", pos);
            std::string line = rhead.substr(pos, eol - pos);
            pos = eol + 2;
            for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (line.starts_with("content-length:")) length = std::strtoull(line.c_str() + 15, nullptr, 10);
            if (line.starts_with("transfer-encoding:")) die("chunked answers are not handled");
            if (line.starts_with("connection:") && line.find("close") != std::string::npos) close_after = true;
        }
        while (in_.size() < length) fill();
        r.body = in_.substr(0, length);
        in_.erase(0, length);
        last_ = Clock::now();
        if (close_after) {
            ++reconnects;
            close();
        }
        return r;
    }

    std::size_t reconnects = 0;  // answers that ended the connection: should stay 0

private:
    void connect_or_die() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) die("socket failed");
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("cannot connect to the API");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        last_ = Clock::now();
    }
    void fill() {
        char buf[16384];
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) die("the API closed the connection mid-answer");
        in_.append(buf, static_cast<std::size_t>(r));
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_.clear();
    }

    std::uint16_t port_;
    int fd_ = -1;
    std::string in_;
    Clock::time_point last_{};
};

}  // namespace bench
