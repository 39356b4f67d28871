#pragma once
// Faults the kernel announces for the tunnels of this process: a child process that ended
// (its pidfd turns readable) and a link removed or set down (rtnetlink link notifications).
// One thread serves every tunnel; what it reports are hints, which the tunnel's owner checks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace wgctrl::linux_ {

struct WatchSubject {
    std::string name;      // the link's name, for the texts
    std::string process;   // e.g. "wireguard-go (pid 42)"
    pid_t pid = -1;        // our child to watch; -1: none
    int ifindex = 0;       // the link to watch; 0: none
    // Whether the link is meant to be up; a link seen down while this is true is a fault.
    std::shared_ptr<const std::atomic<bool>> want_up;
};

class TunnelWatch {
public:
    using Hint = std::function<void(const std::string& what)>;

    // The one watcher of this process; its thread lives as long as the process.
    static TunnelWatch& of_process();

    // Starts watching; the id is for forget(). The hint runs on the watcher's thread and must
    // not wait: it only hands the news on.
    std::uint64_t watch(WatchSubject subject, Hint hint);
    // Once this returns the hint is not running and is never called again.
    void forget(std::uint64_t id);

    // How a waited-for child ended, without reaping it ("exited with status 1"); nullopt while
    // it runs.
    static std::optional<std::string> child_end(pid_t pid);

private:
    TunnelWatch();
    struct Impl;
    Impl* impl_;
};

}  // namespace wgctrl::linux_
