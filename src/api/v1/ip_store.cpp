/*
 * Turns tunnel address numbers into text and tracks which numbers are in use, with a bitmap for
 * IPv4 and a map of runs for IPv6. A take locks the family's cursor, lets the pool search from the
 * cursor's successor, marks the number found and leaves the cursor on it. Releases skip the cursor
 * mutex: the bitmap relies on atomic words, the run map on its own mutex. A pair take nests the
 * IPv6 cursor lock inside the IPv4 one and returns a lease whose destructor releases both numbers
 * unless it was committed or moved from.
 */
#include "api/v1/ip_store.hpp"

#include <bit>
#include <charconv>

namespace api::v1::types {
namespace {

// The mask keeps the shift below 64, where a larger one would be undefined; 70 gives bit 6, and
// callers pick word 1 with n >> 6.
constexpr std::uint64_t bit_of(std::uint64_t n) { return std::uint64_t{1} << (n & 63); }

// Bits 0..b set.
constexpr std::uint64_t mask_through(unsigned b) {
    // For b = 63 the general formula would shift by 64, which is undefined, so the full mask is a
    // case of its own.
    return b == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (b + 1)) - 1;
}

template <class N>
N successor(N cursor, N first, N last) {
    // A cursor of 0 means nothing was taken yet; in a pool 2..5, cursors 0 and 5 both give 2, and
    // 3 gives 4.
    return (cursor == 0 || cursor >= last) ? first : cursor + 1;
}

void append_hex(std::string& out, std::uint64_t v) {
    // Sixteen hex digits hold any 64-bit value, so the conversion cannot run out of room.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    out.append(buf, r.ptr);
}

void append_dec(std::string& out, std::uint64_t v) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string format_ipv4(std::uint32_t n) {
    std::string out = "10.";
    append_dec(out, (n >> 16) & 255);
    out += '.';
    append_dec(out, (n >> 8) & 255);
    out += '.';
    append_dec(out, n & 255);
    out += "/32";
    return out;
}

std::string format_ipv6(std::uint64_t n) {
    std::string out = "fd92:6943:1c6e:96bc::";
    append_hex(out, (n >> 16) & 0xFFFF);
    out += ':';
    append_hex(out, n & 0xFFFF);
    out += "/128";
    return out;
}

IpLease::IpLease(IpLease&& other) noexcept : store_(other.store_), v4_(other.v4_), v6_(other.v6_) {
    // Clearing the source leaves one owner, so the numbers are not released twice.
    other.store_ = nullptr;
}

IpLease::~IpLease() {
    if (store_) {
        store_->release_v4(v4_);
        store_->release_v6(v6_);
    }
}

BitmapPool::BitmapPool(std::uint32_t first, std::uint32_t last)
    : first_(first), last_(last), words_(new std::atomic<std::uint64_t>[(std::size_t{last} >> 6) + 1]()) {
    // Numbers below the first are never handed out; marking them keeps them out of scans.
    for (std::uint32_t n = 0; n < first; ++n) words_[n >> 6].fetch_or(bit_of(n), std::memory_order_relaxed);
}

// Lowest clear bit in [from, to], skipping full words.
std::optional<std::uint32_t> BitmapPool::find_clear(std::uint32_t from, std::uint32_t to) const {
    if (from > to) return std::nullopt;
    std::size_t w = from >> 6;
    const std::size_t end = to >> 6;
    // Inverting makes free numbers the set bits, and the shift drops those below from: for 70,
    // bits 0 to 5 of word 1.
    std::uint64_t free = ~words_[w].load(std::memory_order_acquire) & (~std::uint64_t{0} << (from & 63));
    for (;;) {
        // Bits past the pool's end are not marked in use, so without this mask the last word could
        // yield a number above the limit.
        if (w == end) free &= mask_through(to & 63);
        if (free) return static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(free)));
        if (++w > end) return std::nullopt;
        free = ~words_[w].load(std::memory_order_acquire);
    }
}

std::optional<std::uint32_t> BitmapPool::take(std::uint32_t& cursor) {
    // The one-step-at-a-time walk, a word at a time: it tries the successor x, goes up to
    // the last number, then from the first number round to x again. When every try fails
    // the walk has stopped with the cursor on x.
    const std::uint32_t x = successor(cursor, first_, last_);
    auto n = find_clear(x, last_);
    if (!n) n = find_clear(first_, x);
    if (!n) {
        cursor = x;
        return std::nullopt;
    }
    // A release may clear another bit of this word at the same moment; an atomic OR keeps that
    // change, where a separate load and store could undo it.
    words_[*n >> 6].fetch_or(bit_of(*n), std::memory_order_acq_rel);
    count_.fetch_add(1, std::memory_order_relaxed);
    cursor = *n;
    return n;
}

bool BitmapPool::release(std::uint64_t n) noexcept {
    if (n < first_ || n > last_) return false;
    // The old word shows whether this call cleared the bit, so of two racing releases of one
    // number only one lowers the count.
    const auto old = words_[n >> 6].fetch_and(~bit_of(n), std::memory_order_acq_rel);
    if (!(old & bit_of(n))) return false;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

bool BitmapPool::contains(std::uint64_t n) const noexcept {
    // Numbers below the first have their bits set by the constructor, so without the range check
    // they would be reported as in use.
    if (n < first_ || n > last_) return false;
    return (words_[n >> 6].load(std::memory_order_acquire) & bit_of(n)) != 0;
}

std::optional<std::uint64_t> RunPool::first_free(std::uint64_t from, std::uint64_t to) const {
    if (from > to) return std::nullopt;
    // Only the run just before this position can cover from, since later runs start above it. With
    // runs 2-5 and 9-9, a search from 3 finds 2-5 and returns 6.
    auto it = runs_.upper_bound(from);
    if (it == runs_.begin()) return from;
    --it;
    if (it->second < from) return from;
    if (it->second >= to) return std::nullopt;
    return it->second + 1;  // runs are never adjacent, so this one is free
}

// Expects n to be free and the mutex held. Joining neighbours keeps runs from touching: adding 5
// to 2-4 and 6-8 leaves the single run 2-8.
void RunPool::insert(std::uint64_t n) {
    auto right = runs_.find(n + 1);
    auto next = runs_.lower_bound(n);
    if (next != runs_.begin() && std::prev(next)->second + 1 == n) {
        auto left = std::prev(next);
        if (right != runs_.end()) {
            left->second = right->second;
            runs_.erase(right);
        } else {
            left->second = n;
        }
    } else if (right != runs_.end()) {
        // A map key cannot be changed in place, so the run is re-added under its new start; its
        // end is copied first because erasing destroys the node.
        const std::uint64_t end = right->second;
        runs_.erase(right);
        runs_.emplace(n, end);
    } else {
        runs_.emplace(n, n);
    }
    ++count_;
}

std::optional<std::uint64_t> RunPool::take(std::uint64_t& cursor) {
    const std::uint64_t x = successor(cursor, first_, last_);
    // Held across search and insert, so a concurrent release cannot change the runs between them.
    std::lock_guard lock(mutex_);
    auto n = first_free(x, last_);
    if (!n) n = first_free(first_, x);
    if (!n) {
        cursor = x;
        return std::nullopt;
    }
    insert(*n);
    cursor = *n;
    return n;
}

bool RunPool::release(std::uint64_t n) {
    if (n < first_ || n > last_) return false;
    std::lock_guard lock(mutex_);
    auto it = runs_.upper_bound(n);
    if (it == runs_.begin()) return false;
    --it;
    const std::uint64_t a = it->first;
    const std::uint64_t b = it->second;
    if (b < n) return false;
    if (a == b) {
        runs_.erase(it);
    } else if (n == a) {
        runs_.erase(it);
        runs_.emplace(a + 1, b);
    } else if (n == b) {
        it->second = b - 1;
    } else {
        // Releasing from the middle splits the run: 5 out of 2-8 leaves 2-4 and 6-8.
        it->second = n - 1;
        runs_.emplace(n + 1, b);
    }
    --count_;
    return true;
}

bool RunPool::contains(std::uint64_t n) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.upper_bound(n);
    if (it == runs_.begin()) return false;
    return std::prev(it)->second >= n;
}

std::size_t RunPool::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t RunPool::runs() const {
    std::lock_guard lock(mutex_);
    return runs_.size();
}

std::optional<std::uint32_t> IpStore::take_v4() {
    std::lock_guard lock(cursor_v4_mutex_);
    return used_v4_.take(last_v4_);
}

std::optional<std::uint64_t> IpStore::take_v6() {
    std::lock_guard lock(cursor_v6_mutex_);
    return used_v6_.take(last_v6_);
}

std::optional<IpLease> IpStore::take_pair() {
    std::lock_guard lock4(cursor_v4_mutex_);
    auto v4 = used_v4_.take(last_v4_);
    if (!v4) return std::nullopt;
    std::optional<std::uint64_t> v6;
    {
        std::lock_guard lock6(cursor_v6_mutex_);
        v6 = used_v6_.take(last_v6_);
    }
    if (!v6) {
        // Nobody refers to it; give it back rather than leak it.
        used_v4_.release(*v4);
        // The IPv4 cursor is not moved back: if it went from 7 to 8, the next take starts at 9
        // although 8 is free again.
        return std::nullopt;
    }
    return IpLease(*this, *v4, *v6);
}

std::uint32_t IpStore::cursor_v4() const {
    // Takes write the cursor under this mutex, so even a plain read needs it.
    std::lock_guard lock(cursor_v4_mutex_);
    return last_v4_;
}

std::uint64_t IpStore::cursor_v6() const {
    std::lock_guard lock(cursor_v6_mutex_);
    return last_v6_;
}

}  // namespace api::v1::types
