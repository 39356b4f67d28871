// Private keys do not outlive their use in freed memory: this program replaces the
// global allocator and, on the test's thread, searches every block given back for
// the key (raw and as UAPI hex) while the backend configures an interface and reads
// a get=1 reply large enough to be read in many pieces.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "unit/unix_listener.hpp"
#include "../../wgctrl/src/common/secret.hpp"
#include "../../wgctrl/src/linux/uapi_codec.hpp"
#include "../../wgctrl/src/linux/uapi_interface.hpp"

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;
namespace uapi = wgctrl::linux_::uapi;

namespace {

// One watch covers one key. The needles are built before watching starts, and found counts
// matches, so a block that holds both forms adds two.
struct Watch {
    std::string raw, hex;
    int found = 0;
};
// Being thread-local, this leaves out the fake server's thread, whose request buffer rightly holds
// the key in hex and is freed while the test is watching.
thread_local Watch* watch = nullptr;

// Runs just before a block is freed, while its contents may still be read. It does nothing for
// null or when no watch is set.
void inspect(void* p) {
    if (!watch || !p) return;
    Watch* w = watch;
    watch = nullptr;  // no watching inside the watch
    // The usable size can exceed what was asked for. Searching all of it also covers spare
    // capacity behind a string's current end.
    const std::size_t n = ::malloc_usable_size(p);
    for (const std::string* needle : {&w->raw, &w->hex})
        if (::memmem(p, n, needle->data(), needle->size())) ++w->found;
    watch = w;
}

// A request for 0 bytes becomes 1, because malloc(0) may return null, which would be mistaken for
// lack of memory.
void* allocate(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// All the replaced forms use malloc and free, so any new can be paired with any delete here, and
// inspect can ask malloc for the block's size.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The nothrow forms report failure by returning null and must not go through allocate, which
// throws.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p) noexcept { inspect(p), std::free(p); }
void operator delete(void* p, std::size_t) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { inspect(p), std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { inspect(p), std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { inspect(p), std::free(p); }

namespace {

// Answers set requests with errno=0 and get requests with `get_reply`.
class KeyedUapi {
public:
    explicit KeyedUapi(std::string get_reply) : get_reply_(std::move(get_reply)) {
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener goes, since it polls that descriptor. The listener
    // goes before rmdir, because its destructor unlinks the socket and a directory must be empty
    // to be removed.
    ~KeyedUapi() {
        stop_ = true;
        thread_.join();
        listener_.reset();
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return listener_->path(); }

private:
    // Serves one connection at a time. The 20 ms poll timeouts let both loops notice stop_ even
    // when no client sends anything.
    void serve() {
        while (!stop_) {
            pollfd p{listener_->fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string buf;
            char tmp[4096];
            while (!stop_) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 20) <= 0) continue;
                const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0) break;
                buf.append(tmp, static_cast<std::size_t>(n));
                for (std::size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
                    // The kind of request is read from the front of the buffer before that request
                    // is erased from it.
                    const bool get = buf.compare(0, 6, "get=1\n") == 0;
                    buf.erase(0, end + 2);
                    const std::string& answer = get ? get_reply_ : set_reply_;
                    // A stream socket may take only part of a large reply, so sending continues
                    // from where the last call stopped.
                    for (std::size_t sent = 0; sent < answer.size();) {
                        const ssize_t k = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                        if (k <= 0) break;
                        sent += static_cast<std::size_t>(k);
                    }
                }
            }
            ::close(c);
        }
    }

    const std::string get_reply_;
    const std::string set_reply_ = "errno=0\n\n";
    // Members are initialised in the order they are declared, so the directory exists before the
    // listener binds inside it. The thread starts in the constructor body, after stop_ is set as
    // well.
    std::string dir_ = testing_unix::temp_dir("hvscrub");
    std::unique_ptr<testing_unix::UnixListener> listener_ =
        std::make_unique<testing_unix::UnixListener>(dir_ + "/wgt0.sock", 4);
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST(PrivateKeyScrub, NoFreedBlockHoldsThePrivateKey) {
    wg::Key priv;
    // Gives the bytes a0, a1, a2 and so on, a pattern unlikely to turn up in a freed block by
    // chance.
    for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(0xa0 + i);
    Watch w{std::string(priv.begin(), priv.end()), uapi::hex_key(priv)};
    const std::string priv_b64 = wg::encode_key(priv);

    // The private key comes first; 2,000 peers make the reply grow many times as it is read.
    std::string reply = "private_key=" + w.hex + "\nlisten_port=51820\n";
    for (int i = 0; i < 2000; ++i) {
        wg::Key peer{};
        // The peer number is spread over two bytes to keep the keys distinct: 300 becomes 44 and
        // 1. Each peer adds 121 bytes, so the reply is about 242,000 bytes long.
        peer[0] = static_cast<std::uint8_t>(i), peer[1] = static_cast<std::uint8_t>(i >> 8);
        reply += "public_key=" + uapi::hex_key(peer) + "\nrx_bytes=1\ntx_bytes=2\nallowed_ip=10.0.0.1/32\n";
    }
    reply += "errno=0\n\n";
    KeyedUapi server(reply);
    auto iface = lx::WgUapiInterface::attach("wgt0", server.path(), 0);

    // Watching starts only after the test has built its own strings with the key, whose outgrown
    // buffers would otherwise be counted.
    watch = &w;
    const auto parsed = wg::parse_key(priv_b64);
    const auto configured = iface->configure({priv_b64, 51820});
    const auto stats = iface->get_traffic_stats();
    // Ends before the assertions, and before the three results are destroyed, so only blocks freed
    // during the calls count.
    watch = nullptr;

    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(configured.has_value()) << configured.error().msg;
    ASSERT_TRUE(stats.has_value()) << stats.error().msg;
    EXPECT_EQ(stats->size(), 2000u);
    EXPECT_EQ(w.found, 0) << "freed blocks still holding the private key";
}

TEST(PrivateKeyScrub, SecretStringWipesWhatItOwned) {
    // The short-string buffer and the spare capacity count too.
    for (const std::size_t len : {5, 64, 5000}) {
        std::string s(len, 'k');
        s.reserve(2 * len);
        wg::scrub(s);
        EXPECT_TRUE(s.empty());
        s.resize(s.capacity());
        EXPECT_EQ(s.find_first_not_of('\0'), std::string::npos) << len;
    }
    wg::SecretString grown;
    // 1,000 pieces of 3 bytes make the string grow repeatedly, and its earlier contents must
    // survive that. Cutting it to 6 bytes leaves the first two pieces.
    for (int i = 0; i < 1000; ++i) std::memcpy(grown.extend(3), "abc", 3);
    grown.truncate(6);
    EXPECT_EQ(grown.str(), "abcabc");
}

}  // namespace
