// Many clients at once over loopback: interfaces and peers created and deleted from several
// threads, two threads fighting over one interface name, and a reader pulling the metrics page,
// the listings and a peer status list all the while. Meant to run under ThreadSanitizer as well (scripts/test-tsan).
// Afterwards nothing may be left over: no device, no counter, no address number of a removed peer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/api_test_harness.hpp"

namespace {

using namespace apitest;
using nlohmann::json;

// Statuses seen per operation, so a failure says what came back where.
class Tally {
public:
    void note(const std::string& op, int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        ++counts_[op + " " + std::to_string(status)];
        if (!allowed(op, status) && unexpected_.size() < 10) unexpected_.push_back(op + " -> " + std::to_string(status) + " " + body);
    }
    std::vector<std::string> unexpected() const {
        std::lock_guard lock(mutex_);
        return unexpected_;
    }
    int count(const std::string& op, int status) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(op + " " + std::to_string(status));
        return it == counts_.end() ? 0 : it->second;
    }

private:
    static bool allowed(const std::string& op, int status) {
        if (status == 200) return true;
        if (op == "create_iface") return status == 409;
        if (op == "create_peer") return status == 404 || status == 409;
        if (op == "delete_peer" || op == "delete_iface" || op == "get_peers" || op == "get_peer_status")
            return status == 404;
        return false;
    }
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::vector<std::string> unexpected_;
};

// Every line of a page is a comment or "name{labels} number".
bool well_formed(const std::string& page) {
    std::size_t start = 0;
    while (start < page.size()) {
        auto end = page.find('\n', start);
        if (end == std::string::npos) return false;  // the page ends with a line feed
        std::string_view line(page.data() + start, end - start);
        if (!line.starts_with("# ")) {
            auto brace = line.rfind("} ");
            if (!(line.starts_with("peer_rx{") || line.starts_with("peer_tx{") ||
                  line.starts_with("peer_last_handshake_seconds{") || line.starts_with("interface_up{") ||
                  line.starts_with("interface_restarts_total{") || line.starts_with("interface_active_peers{")) ||
                brace == std::string_view::npos)
                return false;
            auto value = line.substr(brace + 2);
            if (value.empty() || value.find_first_not_of("0123456789.") != std::string_view::npos) return false;
        }
        start = end + 1;
    }
    return true;
}

TEST(ApiConcurrency, ChurnWhileTheMetricsPageIsRead) {
    ApiHarness api(HarnessOptions{4, std::nullopt});
    FakeWorld& world = api.world();
    world.set_logging(false);
    Tally tally;

    constexpr int kChurners = 4, kRounds = 20, kPeers = 5, kSharedRounds = 100;
    std::atomic<int> churners_left{kChurners};
    std::atomic<int> autoalloc_created{0}, peers_deleted{0};

    auto create_peer = [&](const std::string& iface, std::uint32_t n) {
        auto r = api.post("/interface/" + iface + "/peer",
                          {{"pubkey", key_text(n)}, {"allowed_ips", json::array()}, {"autoalloc", true}});
        tally.note("create_peer", r.status, r.body);
        if (r.status == 200) ++autoalloc_created;
    };
    auto delete_peer = [&](const std::string& iface, std::uint32_t n) {
        auto r = api.del("/interface/" + iface + "/peer/" + path_escape(key_text(n)));
        tally.note("delete_peer", r.status, r.body);
        if (r.status == 200) ++peers_deleted;
    };

    std::vector<std::thread> threads;
    // Each churner works on its own names; the chaos thread below deletes them under its feet.
    for (int t = 0; t < kChurners; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "c" + std::to_string(t) + "_" + std::to_string(round % 3);
                auto r = api.post("/interface", iface_body(name));
                tally.note("create_iface", r.status, r.body);
                for (int p = 0; p < kPeers; ++p) {
                    const auto n = static_cast<std::uint32_t>(t * 10000 + round * 100 + p);
                    create_peer(name, n);
                    world.set_traffic(name, {{key_text(n), static_cast<std::uint64_t>(round) * 1000 + 1,
                                              static_cast<std::uint64_t>(p) * 7 + 3}});
                }
                for (int p = 0; p < kPeers; p += 2) delete_peer(name, static_cast<std::uint32_t>(t * 10000 + round * 100 + p));
                if (round % 2 == 1) {
                    r = api.del("/interface/" + name);
                    tally.note("delete_iface", r.status, r.body);
                }
            }
            --churners_left;
        });
    }
    // Two threads creating and deleting the same name: never two live records of it.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kSharedRounds; ++i) {
                auto r = api.post("/interface", iface_body("shared"));
                tally.note("create_iface", r.status, r.body);
                r = api.del("/interface/shared");
                tally.note("delete_iface", r.status, r.body);
            }
        });
    }
    // Deletes churners' interfaces and adds peers to them at random.
    threads.emplace_back([&] {
        std::mt19937 rng(7);
        std::uint32_t n = 900000;
        while (churners_left.load() > 0) {
            const std::string name = "c" + std::to_string(rng() % kChurners) + "_" + std::to_string(rng() % 3);
            if (rng() % 3 == 0) {
                auto r = api.del("/interface/" + name);
                tally.note("delete_iface", r.status, r.body);
            } else {
                create_peer(name, ++n);
            }
        }
    });
    // The reader: the page, the interface list and a peer list, until the writers are done.
    std::atomic<int> pages{0}, bad_pages{0};
    threads.emplace_back([&] {
        while (churners_left.load() > 0) {
            auto r = api.get("/prometheus");
            tally.note("prometheus", r.status, r.body);
            ++pages;
            if (!well_formed(r.body)) ++bad_pages;
            r = api.get("/interface");
            tally.note("get_ifaces", r.status, r.body);
            r = api.get("/interface/c0_1/peer");
            tally.note("get_peers", r.status, r.body);
            r = api.get("/interface/c0_1/peer_status");
            tally.note("get_peer_status", r.status, r.body);
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_EQ(tally.unexpected(), std::vector<std::string>{});
    EXPECT_GT(pages.load(), 0);
    EXPECT_EQ(bad_pages.load(), 0);
    EXPECT_EQ(world.overlapping_uses(), 0);
    EXPECT_GT(tally.count("create_peer", 200), 0);

    // Clear up what is left; then nothing may remain.
    for (const auto& name : api.interfaces().names()) EXPECT_EQ(api.del("/interface/" + path_escape(name)).status, 200);
    EXPECT_EQ(world.live_interfaces(), 0);
    EXPECT_EQ(api.get("/prometheus").body, "");
    // Numbers stay taken for peers that went with their interface and go back for deleted peers
    // and failed creations; a peer deleted on its own gave its pair back.
    const auto held = static_cast<std::size_t>(autoalloc_created.load() - peers_deleted.load());
    EXPECT_EQ(api.ip_store().used_v4(), held);
    EXPECT_EQ(api.ip_store().used_v6(), held);
}

// The same name created from many threads at one moment: exactly one creation wins.
TEST(ApiConcurrency, OneWinnerPerName) {
    ApiHarness api(HarnessOptions{4, std::nullopt});
    constexpr int kThreads = 6, kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "race" + std::to_string(round);
        std::atomic<int> ok{0}, conflict{0}, other{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                auto r = api.post("/interface", iface_body(name));
                if (r.status == 200) ++ok;
                else if (r.status == 409 && r.body == error_body("Cannot create interface with same name")) ++conflict;
                else ++other;
            });
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 1) << name;
        EXPECT_EQ(conflict.load(), kThreads - 1) << name;
        EXPECT_EQ(other.load(), 0) << name;
    }
    EXPECT_EQ(api.world().live_interfaces(), kRounds);
    EXPECT_EQ(api.world().calls("lib.create_interface").size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
