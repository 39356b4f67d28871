// What a protected request costs beside one bare verification of the same key, taken in turns:
// one request to a running daemon over a keep-alive connection, then one verification of the
// daemon's own hash in this process, and so on. Taken in turns, both see the same machine; the
// machine's speed drifts by 20 % within seconds here, which two separate timings would take
// for the server's overhead.
//
//   key_check_bench <port> <key> <stored hash> [pairs=200] [path=/api/v1/prometheus]
//
// Prints the mean and median of each and their ratios (request / verification).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "support/test_http.hpp"
#include "api/tokenauth.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }

int usage() {
    std::fprintf(stderr, "usage: key_check_bench <port> <key> <stored hash> [pairs] [path]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string key = argv[2];
    const auto stored = api::tokenauth::parse_phc(argv[3]);
    const int pairs = argc > 4 ? std::atoi(argv[4]) : 200;
    const std::string path = argc > 5 ? argv[5] : "/api/v1/prometheus";
    if (port == 0 || pairs <= 0 || !stored) return usage();
    if (!api::tokenauth::verify_key(*stored, key)) {
        std::fprintf(stderr, "the key does not match the stored hash\n");
        return 1;
    }

    testhttp::Conn conn(port);
    const std::string request =
        testhttp::request("GET", path, {{"Authorization", "Bearer " + key}, {"Connection", "keep-alive"}});
    std::vector<double> served, bare;
    for (int i = 0; i < pairs; ++i) {
        auto t0 = Clock::now();
        auto reply = conn.ok() && conn.send(request) ? conn.read_reply() : std::nullopt;
        served.push_back(ms_since(t0));
        if (!reply || reply->status != 200) {
            std::fprintf(stderr, "request %d: %s\n", i, reply ? std::to_string(reply->status).c_str() : "no answer");
            return 1;
        }
        t0 = Clock::now();
        if (!api::tokenauth::verify_key(*stored, key)) return 1;
        bare.push_back(ms_since(t0));
    }
    std::printf("pairs %d  request mean %.3f ms median %.3f ms  verification mean %.3f ms median %.3f ms  "
                "ratio of means %.3f  ratio of medians %.3f\n",
                pairs, mean(served), median(served), mean(bare), median(bare), mean(served) / mean(bare),
                median(served) / median(bare));
    return 0;
}
