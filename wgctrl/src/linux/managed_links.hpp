#pragma once
// The links of the tunnels this process drives (created or opened). Bypass routes
// must lead to the physical network, never into one of them.
#include <mutex>
#include <unordered_map>

namespace wgctrl::linux_ {

class ManagedLinks {
public:
    // The one table of this process: interfaces and the route manager are made by
    // separate factories and meet only here.
    static ManagedLinks& of_process();

    void add(int ifindex);
    void remove(int ifindex);
    bool contains(int ifindex) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<int, int> count_;  // ifindex -> objects driving it
};

}  // namespace wgctrl::linux_
