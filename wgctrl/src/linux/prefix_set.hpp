#pragma once
// Prefixes in the order first added, each once; adding and looking up are O(1),
// so a request with many addresses costs time linear in its size.
#include <cstddef>
#include <unordered_set>
#include <vector>

#include "wgctrl/text.hpp"

namespace wgctrl::linux_ {

using wgctrl::platform_specific::common::IpPrefix;

// SipHash with a per-process secret: clients cannot line prefixes up in one bucket.
struct PrefixHash {
    std::size_t operator()(const IpPrefix& p) const noexcept;
};

class PrefixSet {
public:
    // False when the prefix was there already.
    bool insert(const IpPrefix& p) {
        if (!index_.insert(p).second) return false;
        items_.push_back(p);
        return true;
    }
    bool contains(const IpPrefix& p) const { return index_.contains(p); }
    void reserve(std::size_t n) {
        index_.reserve(n);
        items_.reserve(n);
    }
    std::size_t size() const { return items_.size(); }
    const std::vector<IpPrefix>& items() const { return items_; }

private:
    std::unordered_set<IpPrefix, PrefixHash> index_;
    std::vector<IpPrefix> items_;
};

}  // namespace wgctrl::linux_
