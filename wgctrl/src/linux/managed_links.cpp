/*
 * Keeps a mutex-guarded count per link index, so a link driven by two objects stays listed until
 * both have removed it. Non-positive indexes and unmatched removes change nothing.
 */
#include "managed_links.hpp"

namespace wgctrl::linux_ {

ManagedLinks& ManagedLinks::of_process() {
    static ManagedLinks links;
    return links;
}

void ManagedLinks::add(int ifindex) {
    if (ifindex <= 0) return;
    std::lock_guard lock(mutex_);
    ++count_[ifindex];
}

void ManagedLinks::remove(int ifindex) {
    std::lock_guard lock(mutex_);
    auto it = count_.find(ifindex);
    if (it != count_.end() && --it->second == 0) count_.erase(it);
}

bool ManagedLinks::contains(int ifindex) const {
    std::lock_guard lock(mutex_);
    return count_.contains(ifindex);
}

}  // namespace wgctrl::linux_
