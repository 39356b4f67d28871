/*
 * Checks the numbering behind IPv4 and IPv6 addresses from the bottom up: how a number becomes
 * text, how a pool hands numbers out, and how the store joins two pools into pairs. Both pool
 * types run the same random steps as a plain set-based model, with results and cursors compared on
 * the way. The store tests then cover leases, which give their pair back unless committed, and
 * what happens when a pool is full. The last two tests drive one store from several threads, first
 * without a wrap and then with many.
 */
#include "api/v1/ip_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace api::v1::types;

namespace {

TEST(IpFormat, AddressTexts) {
    struct Case {
        std::uint64_t n;
        const char* v4;
        const char* v6;
    };
    // IPv4 text carries the low 24 bits under a fixed 10, so 0xABCD1234 loses 0xAB and gives
    // 10.205.18.52. IPv6 text writes the number as two 16-bit hex groups without leading zeros, so
    // 0x10203 gives 1:203.
    const Case cases[] = {
        {2, "10.0.0.2/32", "fd92:6943:1c6e:96bc::0:2/128"},
        {3, "10.0.0.3/32", "fd92:6943:1c6e:96bc::0:3/128"},
        {255, "10.0.0.255/32", "fd92:6943:1c6e:96bc::0:ff/128"},
        {256, "10.0.1.0/32", "fd92:6943:1c6e:96bc::0:100/128"},
        {0x10203, "10.1.2.3/32", "fd92:6943:1c6e:96bc::1:203/128"},
        {0xFFFF, "10.0.255.255/32", "fd92:6943:1c6e:96bc::0:ffff/128"},
        {0x10000, "10.1.0.0/32", "fd92:6943:1c6e:96bc::1:0/128"},
        {0xFFFFFF, "10.255.255.255/32", "fd92:6943:1c6e:96bc::ff:ffff/128"},
        {0xABCD1234, "10.205.18.52/32", "fd92:6943:1c6e:96bc::abcd:1234/128"},
        {0xFFFFFFFF, "10.255.255.255/32", "fd92:6943:1c6e:96bc::ffff:ffff/128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_ipv4(static_cast<std::uint32_t>(c.n)), c.v4) << c.n;
        EXPECT_EQ(format_ipv6(c.n), c.v6) << c.n;
    }
}

// The walk exactly as described: one number per try, at most `last` tries, over a set.
struct ModelPool {
    std::uint64_t last;
    std::uint64_t cursor = 0;
    std::set<std::uint64_t> used;

    std::optional<std::uint64_t> take() {
        // The numbers 2..last are one fewer than the tries, so a full pool is walked once round
        // plus one step. With last = 3, cursor 3 and both numbers used, the tries are 2, 3, 2 and
        // the cursor stays at 2.
        for (std::uint64_t i = 0; i < last; ++i) {
            cursor = (cursor == 0 || cursor >= last) ? 2 : cursor + 1;
            if (used.insert(cursor).second) return cursor;
        }
        return std::nullopt;
    }
    bool release(std::uint64_t n) { return used.erase(n) == 1; }
};

// N is the type of the cursor, which the caller keeps and the pool moves by reference. The first
// difference from the model ends the run.
template <class Pool, class N>
void check_against_model(std::uint64_t last, unsigned seed) {
    Pool pool(2, static_cast<N>(last));
    N cursor = 0;
    ModelPool model{last, 0, {}};
    std::mt19937 rng(seed);
    // Phases that favour taking, then releasing, so the pool fills up, empties and wraps.
    for (int phase = 0; phase < 12; ++phase) {
        // About 340 takes against 60 releases in an even phase are enough to fill the largest
        // pool, 129 numbers for last = 130.
        const unsigned take_percent = phase % 2 == 0 ? 85 : 25;
        for (int step = 0; step < 400; ++step) {
            if (rng() % 100 < take_percent) {
                auto got = pool.take(cursor);
                auto want = model.take();
                ASSERT_EQ(got.has_value(), want.has_value()) << "phase " << phase << " step " << step;
                if (got) {
                    ASSERT_EQ(*got, *want);
                }
                ASSERT_EQ(cursor, model.cursor);
            } else {
                const std::uint64_t n = rng() % (last + 3);  // also 0, 1 and past the end
                ASSERT_EQ(pool.release(n), model.release(n)) << n;
            }
        }
        ASSERT_EQ(pool.size(), model.used.size());
        for (std::uint64_t n = 0; n <= last + 2; ++n) ASSERT_EQ(pool.contains(n), model.used.contains(n)) << n;
    }
}

TEST(IpPool, BitmapFollowsTheWalk) {
    for (std::uint64_t last : {2u, 3u, 20u, 63u, 64u, 130u})
        check_against_model<BitmapPool, std::uint32_t>(last, static_cast<unsigned>(last));
}

TEST(IpPool, RunsFollowTheWalk) {
    for (std::uint64_t last : {2u, 3u, 20u, 130u}) check_against_model<RunPool, std::uint64_t>(last, 7u);
}

TEST(IpPool, RunsStayMergedAndSplit) {
    RunPool pool(2, 100);
    std::uint64_t cursor = 0;
    for (int i = 0; i < 10; ++i) pool.take(cursor);  // 2..11
    EXPECT_EQ(pool.runs(), 1u);
    pool.release(5);
    pool.release(8);
    EXPECT_EQ(pool.runs(), 3u);  // 2-4, 6-7, 9-11
    pool.release(2);
    pool.release(11);
    EXPECT_EQ(pool.runs(), 3u);  // 3-4, 6-7, 9-10
    cursor = 100;                // wrap: refills 2, 5, 8, 11 in order
    // 2 extends 3-4, 5 joins 2-4 to 6-7, 8 joins 2-7 to 9-10, and 11 extends the result, which
    // leaves the single run 2-11.
    for (std::uint64_t want : {2u, 5u, 8u, 11u}) EXPECT_EQ(pool.take(cursor), want);
    EXPECT_EQ(pool.runs(), 1u);
    EXPECT_EQ(pool.size(), 10u);
}

TEST(IpStore, NumbersStartAtTwoAndAscend) {
    IpStore store;
    EXPECT_EQ(store.take_v4(), 2u);
    EXPECT_EQ(store.take_v6(), 2u);
    EXPECT_EQ(store.take_v4(), 3u);
    EXPECT_EQ(store.take_v6(), 3u);

    IpStore pairs;
    for (std::uint64_t want : {2u, 3u, 4u}) {
        auto lease = pairs.take_pair();
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->v4(), want);
        EXPECT_EQ(lease->v6(), want);
        // Without this the lease would return its pair at the end of the loop body, and the counts
        // below would be 0 although the numbers still ascend.
        lease->commit();
    }
    EXPECT_EQ(pairs.used_v4(), 3u);
    EXPECT_EQ(pairs.used_v6(), 3u);
}

TEST(IpStore, ReleasedNumberWaitsForTheCursorToComeRound) {
    IpStore store;
    for (int i = 0; i < 8; ++i) store.take_v4();  // 2..9
    EXPECT_EQ(store.cursor_v4(), 9u);
    store.release_v4(5);
    EXPECT_FALSE(store.in_use_v4(5));
    EXPECT_EQ(store.cursor_v4(), 9u);
    EXPECT_EQ(store.take_v4(), 10u);

    store.release_v4(5);                  // not in use: nothing happens
    store.release_v4(0);                  // never handed out
    store.release_v4(kIpv4Last + 1);      // outside the pool
    store.release_v6(12345);
    EXPECT_EQ(store.used_v4(), 8u);
    EXPECT_EQ(store.used_v6(), 0u);
}

TEST(IpStore, UncommittedLeaseGivesItsNumbersBack) {
    IpStore store;
    {
        auto lease = store.take_pair();
        ASSERT_TRUE(lease);
        // The numbers are in use as soon as the pair is taken; commit only decides whether they
        // stay so.
        EXPECT_TRUE(store.in_use_v4(2));
        EXPECT_TRUE(store.in_use_v6(2));
        auto moved = std::move(*lease);  // the moved-from lease must not release twice
    }
    EXPECT_FALSE(store.in_use_v4(2));
    EXPECT_FALSE(store.in_use_v6(2));
    EXPECT_EQ(store.used_v4(), 0u);
    EXPECT_EQ(store.used_v6(), 0u);
    // The cursor does not rewind: the returned pair comes back only after a wrap.
    auto next = store.take_pair();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->v4(), 3u);
    next->commit();
}

TEST(IpStore, FullIpv4PoolWrapsAndIsExhausted) {
    IpStore store;
    const std::size_t all = kIpv4Last - 1;  // 16,777,214 numbers
    for (std::size_t i = 0; i < all; ++i) ASSERT_TRUE(store.take_v4());
    EXPECT_EQ(store.cursor_v4(), kIpv4Last);
    EXPECT_EQ(store.used_v4(), all);

    EXPECT_FALSE(store.take_v4());
    EXPECT_EQ(store.cursor_v4(), 2u);   // the walk stopped on the successor of 0xFFFFFF
    EXPECT_FALSE(store.take_pair());    // exhausted IPv4: no IPv6 number is taken
    EXPECT_EQ(store.used_v6(), 0u);

    // After the wrap, the lowest free numbers in walk order, then exhausted again.
    store.release_v4(kIpv4Last);
    store.release_v4(256);
    store.release_v4(7);
    // 2 is free as well but lies behind the cursor, so it comes out last, after the wrap.
    store.release_v4(2);
    EXPECT_EQ(store.take_v4(), 7u);     // cursor was 2: the walk starts at 3
    EXPECT_EQ(store.take_v4(), 256u);
    EXPECT_EQ(store.take_v4(), kIpv4Last);
    EXPECT_EQ(store.take_v4(), 2u);
    EXPECT_FALSE(store.take_v4());
    // From 2, kIpv4Last tries over one number fewer go once round and end on 3.
    EXPECT_EQ(store.cursor_v4(), 3u);
}

TEST(IpStore, ExhaustedIpv6GivesTheIpv4NumberBack) {
    IpStore store(kIpv4Last, 4);  // IPv6 numbers 2..4
    for (int i = 0; i < 3; ++i) store.take_pair()->commit();
    EXPECT_EQ(store.used_v4(), 3u);
    // The pair takes IPv4 number 5 first, finds no IPv6 number left and has to return the 5.
    EXPECT_FALSE(store.take_pair());
    EXPECT_EQ(store.used_v4(), 3u);
    EXPECT_FALSE(store.in_use_v4(5));
    // Four tries from cursor 4 visit 2, 3, 4 and 2 again.
    EXPECT_EQ(store.cursor_v6(), 2u);
}

TEST(IpStoreConcurrency, PairsStayMatchedAndUnique) {
    IpStore store;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1500;
    struct Held {
        std::uint32_t v4;
        std::uint64_t v6;
        bool kept;
    };
    std::vector<std::vector<Held>> taken(kThreads);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)store.in_use_v4(100);
            (void)store.in_use_v6(100);
            (void)store.used_v6();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto lease = store.take_pair();
                ASSERT_TRUE(lease);
                const bool keep = i % 2 == 0;
                taken[t].push_back({lease->v4(), lease->v6(), keep});
                // An odd i leaves the lease uncommitted, so its pair goes back at the end of this
                // pass while other threads are taking.
                if (keep) lease->commit();
            }
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    reader.join();

    std::set<std::uint32_t> seen;
    std::size_t kept = 0;
    for (const auto& list : taken) {
        for (const auto& h : list) {
            // Without a wrap both cursors move in step under the IPv4 lock.
            EXPECT_EQ(h.v4, h.v6);
            EXPECT_TRUE(seen.insert(h.v4).second) << "handed out twice: " << h.v4;
            EXPECT_EQ(store.in_use_v4(h.v4), h.kept);
            EXPECT_EQ(store.in_use_v6(h.v6), h.kept);
            kept += h.kept;
        }
    }
    EXPECT_EQ(store.used_v4(), kept);
    EXPECT_EQ(store.used_v6(), kept);
}

// Small pools wrap many times while threads take and give back; a number must never be
// held by two threads at once.
TEST(IpStoreConcurrency, NoDoubleHandOutAcrossWraps) {
    // Six threads hold at most 20 pairs each, 120 in all, so neither pool of 149 and 199 numbers
    // runs out. The different sizes make the cursors wrap at different times, so a pair's two
    // numbers drift apart.
    constexpr std::uint32_t kLast4 = 150;
    constexpr std::uint64_t kLast6 = 200;
    IpStore store(kLast4, kLast6);
    // Indexed by the number itself, hence the extra place; 0 marks a free number, which is why the
    // thread ids start at 1.
    std::vector<std::atomic<int>> owner4(kLast4 + 1), owner6(kLast6 + 1);
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 1; t <= 6; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<std::uint32_t, std::uint64_t>> held;
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 4000; ++i) {
                if (held.size() < 20 && rng() % 2 == 0) {
                    auto v4 = store.take_v4();
                    auto v6 = store.take_v6();
                    if (!v4 || !v6) {
                        if (v4) store.release_v4(*v4);
                        if (v6) store.release_v6(*v6);
                        continue;
                    }
                    int free = 0;
                    if (!owner4[*v4].compare_exchange_strong(free, t)) ++failures;
                    // A failed exchange writes the owner it found into free, so it has to be 0
                    // again before the second one.
                    free = 0;
                    if (!owner6[*v6].compare_exchange_strong(free, t)) ++failures;
                    held.emplace_back(*v4, *v6);
                } else if (!held.empty()) {
                    auto [a, b] = held[rng() % held.size()];
                    std::erase(held, std::pair{a, b});
                    // The owner mark goes before the number does. In the other order another
                    // thread could take the number, find the old mark and count a failure that did
                    // not happen.
                    owner4[a].store(0);
                    owner6[b].store(0);
                    store.release_v4(a);
                    store.release_v6(b);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
