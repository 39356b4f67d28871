#pragma once
// Tunnel address pools for peers created with automatic addresses: one pool of numbers
// per family, a cursor per family that walks the numbers in ascending order and wraps,
// and the in-use record that keeps a number from being handed out twice.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace api::v1::types {

inline constexpr std::uint32_t kIpv4First = 2;
inline constexpr std::uint32_t kIpv4Last = 0xFFFFFF;
inline constexpr std::uint64_t kIpv6First = 2;
inline constexpr std::uint64_t kIpv6Last = 0xFFFFFFFF;

// "10.a.b.c/32" from the low 24 bits.
std::string format_ipv4(std::uint32_t n);
// "fd92:6943:1c6e:96bc::h:l/128" from the low 32 bits, each half in lower-case hex
// without leading zeros, always both halves.
std::string format_ipv6(std::uint64_t n);

// Numbers first..last handed out by a cursor walk: the cursor's successor (the first
// number after 0 or after last), then upwards, wrapping round, skipping numbers in use.
// A take must be serialised by the caller (the cursor's mutex); release and contains may
// run at any time from any thread.
//
// One bit per number: 2^24 bits = 2 MiB for the IPv4 pool; the scan skips full words.
class BitmapPool {
public:
    BitmapPool(std::uint32_t first, std::uint32_t last);

    std::optional<std::uint32_t> take(std::uint32_t& cursor);
    bool release(std::uint64_t n) noexcept;  // false when n was not in use
    bool contains(std::uint64_t n) const noexcept;
    std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::optional<std::uint32_t> find_clear(std::uint32_t from, std::uint32_t to) const;

    std::uint32_t first_;
    std::uint32_t last_;
    // Only takes set bits, so a bit a take finds clear stays clear until it sets it.
    std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
    std::atomic<std::size_t> count_{0};
};

// The same walk over a pool far too large for a bitmap (the 2^32 IPv6 numbers): numbers
// in use are kept as disjoint, never adjacent runs first -> last, so memory follows the
// number of gaps rather than the count, and the next free number is one tree lookup.
class RunPool {
public:
    RunPool(std::uint64_t first, std::uint64_t last) : first_(first), last_(last) {}

    std::optional<std::uint64_t> take(std::uint64_t& cursor);
    bool release(std::uint64_t n);
    bool contains(std::uint64_t n) const;
    std::size_t size() const;
    std::size_t runs() const;

private:
    std::optional<std::uint64_t> first_free(std::uint64_t from, std::uint64_t to) const;
    void insert(std::uint64_t n);

    std::uint64_t first_;
    std::uint64_t last_;
    mutable std::mutex mutex_;  // taken after the cursor mutex, never before
    std::map<std::uint64_t, std::uint64_t> runs_;
    std::size_t count_ = 0;
};

class IpStore;

// An IPv4 and an IPv6 number taken together. Unless committed, both go back to the pool
// when the lease ends, so a peer creation that fails later loses no numbers.
class IpLease {
public:
    IpLease(IpLease&& other) noexcept;
    IpLease& operator=(IpLease&&) = delete;
    IpLease(const IpLease&) = delete;
    ~IpLease();

    std::uint32_t v4() const noexcept { return v4_; }
    std::uint64_t v6() const noexcept { return v6_; }
    // The numbers now belong to the peer; they return only through IpStore::release_*.
    void commit() noexcept { store_ = nullptr; }

private:
    friend class IpStore;
    IpLease(IpStore& store, std::uint32_t v4, std::uint64_t v6) noexcept : store_(&store), v4_(v4), v6_(v6) {}
    IpStore* store_;
    std::uint32_t v4_;
    std::uint64_t v6_;
};

class IpStore {
public:
    IpStore() = default;
    // Smaller pools with the same walk (bounds clamped to the full pools), for exercising
    // wrap-round and exhaustion.
    IpStore(std::uint32_t last_v4, std::uint64_t last_v6)
        : used_v4_(kIpv4First, std::clamp(last_v4, kIpv4First, kIpv4Last)),
          used_v6_(kIpv6First, std::clamp(last_v6, kIpv6First, kIpv6Last)) {}
    IpStore(const IpStore&) = delete;
    IpStore& operator=(const IpStore&) = delete;

    // Next free number after the cursor, wrapping from the last number back to the first;
    // nothing when every number of the family is in use.
    std::optional<std::uint32_t> take_v4();
    std::optional<std::uint64_t> take_v6();

    // An IPv4 then, with the IPv4 cursor still held, an IPv6 number, so concurrent
    // callers get matching pairs. When IPv6 is exhausted the IPv4 number is given back.
    std::optional<IpLease> take_pair();

    // Gives a number back without touching the cursor; numbers not in use or outside
    // the pool are ignored.
    void release_v4(std::uint64_t n) noexcept { used_v4_.release(n); }
    void release_v6(std::uint64_t n) { used_v6_.release(n); }

    bool in_use_v4(std::uint64_t n) const noexcept { return used_v4_.contains(n); }
    bool in_use_v6(std::uint64_t n) const { return used_v6_.contains(n); }
    std::size_t used_v4() const noexcept { return used_v4_.size(); }
    std::size_t used_v6() const { return used_v6_.size(); }

    // The numbers tried last (0 before the first take).
    std::uint32_t cursor_v4() const;
    std::uint64_t cursor_v6() const;

private:
    mutable std::mutex cursor_v4_mutex_;
    std::uint32_t last_v4_ = 0;
    BitmapPool used_v4_{kIpv4First, kIpv4Last};

    mutable std::mutex cursor_v6_mutex_;
    std::uint64_t last_v6_ = 0;
    RunPool used_v6_{kIpv6First, kIpv6Last};
};

}  // namespace api::v1::types
