// Raw bytes into the real API server: HTTP parsing, routing, the key check, body decoding and the
// handlers, against the fake tunnel backend. The server runs once on a loopback port with the
// cheapest Argon2id hash; each input is one connection that writes the bytes, closes its sending
// side and reads until the server closes. A server that crashes, keeps the connection open long
// after the client is done, answers with its own 500 page (a handler threw) or leaks fails.
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/api_test_harness.hpp"

namespace {

// Never destroyed at exit: logging is torn down by then, and the server logs while it stops.
apitest::ApiHarness*& harness() {
    static apitest::ApiHarness* h = nullptr;
    return h;
}

// Far beyond the server's 5 s keep-alive and header limits: only a server that never lets go of
// a finished connection runs into it.
constexpr auto kHangLimit = std::chrono::seconds(15);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& h = harness();
    // The fuzzer may find the shutdown code; a stopped server is started afresh.
    if (!h || h->server().stopping()) {
        delete h;
        h = new apitest::ApiHarness();
        spdlog::set_level(spdlog::level::off);  // a warning per refused body would only slow it down
    }
    testhttp::Conn conn(h->port());
    if (!conn.ok()) {
        std::perror("connecting to the server");  // refused, or no local port free
        std::abort();
    }
    conn.send(std::string_view(reinterpret_cast<const char*>(data), size));  // the server may close early
    ::shutdown(conn.fd(), SHUT_WR);
    if (!conn.closed_within(kHangLimit)) {
        std::fprintf(stderr, "server kept the connection open %llds after the client finished\n",
                     static_cast<long long>(kHangLimit.count()));
        std::abort();
    }
    // The client sent the first FIN, so its side would wait 60 s in TIME_WAIT: at hundreds of
    // inputs a second, beside other tests' connections, that can use up the ephemeral ports and
    // fail the next connect. The server has closed by now; a reset ends ours at once.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // The server's own 500 page means a handler threw or the server failed; a handler's error
    // envelope with status 500 is an ordinary answer (the fake backend refusing something).
    const std::string& reply = conn.pending();
    if (reply.find("The server encountered an internal error") != std::string::npos) {
        std::fprintf(stderr, "server answered with its own 500 page:\n%s\n", reply.c_str());
        std::abort();
    }
    return 0;
}
