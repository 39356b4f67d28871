/*
 * A detached thread blocks in epoll on one socket of link notifications and one pidfd per watched
 * child, and turns what it reads into calls of the hints given to watch(). One mutex guards the
 * table of entries, and hints run with it held. That is why forget() cannot return while a hint is
 * running, and also why a hint that called watch() or forget() would deadlock. Each pidfd carries
 * its watch id as epoll data, so an event is matched to its entry by id and dropped if the entry
 * is gone.
 */
#include "tunnel_watch.hpp"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "os_error.hpp"

namespace wgctrl::linux_ {

namespace {

// epoll data of the link notification socket; watch ids start at 1.
constexpr std::uint64_t kLinkSocket = 0;

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct TunnelWatch::Impl {
    struct Entry {
        WatchSubject subject;
        Hint hint;
        // Owned by the entry and closed by forget(); -1 when there is no child or its registration
        // failed.
        int pidfd = -1;
    };

    std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry> entries;
    std::uint64_t next_id = 1;
    int epoll = -1;
    int links = -1;  // opened with the first watched link
    // Limits the pidfd warning to one per process, since every later child would likely fail the
    // same way.
    bool warned_pidfd = false;

    Impl() {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        // Without epoll no thread starts. watch() still hands out ids and stores entries, but
        // their hints never run.
        if (epoll < 0) {
            spdlog::error("Tunnel faults will be found only by periodic checks: epoll: {}", os_error_text(errno));
            return;
        }
        // Lives as long as the process, as the children it watches may.
        std::thread([this] { run(); }).detach();
    }

    // Under the lock.
    void open_links() {
        // Does nothing once the socket is open. A failed attempt leaves links at -1, so the next
        // watch() with an ifindex tries again.
        if (links >= 0 || epoll < 0) return;
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kLinkSocket;
        // The chain stops at the first failing call, so errno still belongs to that call when it
        // is logged, before close() can change it.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            spdlog::error("Link faults will be found only by periodic checks: link notifications: {}",
                          os_error_text(errno));
            if (fd >= 0) ::close(fd);
            return;
        }
        links = fd;
    }

    void run() {
        epoll_event events[32];
        for (;;) {
            // No timeout is needed: descriptors that watch() adds from other threads take effect
            // while this call is waiting.
            const int n = ::epoll_wait(epoll, events, 32, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                spdlog::error("Tunnel fault watch stopped: {}", os_error_text(errno));
                return;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kLinkSocket)
                    read_links();
                else
                    process_ended(events[i].data.u64);
            }
        }
    }

    void process_ended(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = entries.find(id);
        // forget() may have run between epoll_wait and the lock. Ids are not reused, so a late
        // event cannot reach another entry.
        if (it == entries.end()) return;
        auto& e = it->second;
        // Told once: the descriptor stays readable until forget() closes it.
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, e.pidfd, nullptr);
        // Gives, for example, "wireguard-go (pid 42) exited with status 1". If the child was
        // already reaped, child_end() has nothing to tell and the text is just "ended".
        const auto how = child_end(e.subject.pid);
        e.hint(e.subject.process + " " + how.value_or("ended"));
    }

    void read_links() {
        alignas(nlmsghdr) char buf[16384];
        for (;;) {
            // The socket is non-blocking, so the loop drains it until EAGAIN. The lock is taken
            // only after a datagram has arrived.
            const ssize_t n = ::recv(links, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) {
                    // Notifications were dropped: every watched link may have changed.
                    std::lock_guard lock(mutex);
                    for (auto& [_, e] : entries)
                        if (e.subject.ifindex > 0) e.hint("link notifications were lost");
                    continue;
                }
                return;  // EAGAIN: all read
            }
            std::lock_guard lock(mutex);
            int len = static_cast<int>(n);
            // One datagram can hold several messages; NLMSG_NEXT also lowers len, which ends the
            // loop.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
                const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
                for (auto& [_, e] : entries) {
                    // Several entries may watch the same link, so the search goes on after a
                    // match. Entries with ifindex 0 match nothing, as the kernel numbers links
                    // from 1.
                    if (e.subject.ifindex != info->ifi_index) continue;
                    // RTM_NEWLINK also announces changes to an existing link, so the flags decide.
                    // A link that is down is reported only while want_up is set and true, and
                    // again with each further notification until it is up.
                    if (h->nlmsg_type == RTM_DELLINK)
                        e.hint("link " + e.subject.name + " was removed");
                    else if (!(info->ifi_flags & IFF_UP) && e.subject.want_up && e.subject.want_up->load())
                        e.hint("link " + e.subject.name + " was set down");
                }
            }
        }
    }
};

TunnelWatch::TunnelWatch() : impl_(new Impl) {}

TunnelWatch& TunnelWatch::of_process() {
    // Never destroyed: its thread and the children it watches may outlive static destruction.
    static TunnelWatch* watch = new TunnelWatch;
    return *watch;
}

// The lock is held until the entry is stored. A child that has already ended makes its pidfd
// readable at once, and process_ended() then waits for the lock instead of missing the entry.
std::uint64_t TunnelWatch::watch(WatchSubject subject, Hint hint) {
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t id = impl_->next_id++;
    Impl::Entry entry{std::move(subject), std::move(hint)};
    if (entry.subject.ifindex > 0) impl_->open_links();
    if (entry.subject.pid > 0 && impl_->epoll >= 0) {
        entry.pidfd = pidfd_of(entry.subject.pid);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        // On failure the entry is kept without a pidfd, so its link is still watched.
        if (entry.pidfd < 0 || ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, entry.pidfd, &ev) != 0) {
            if (!impl_->warned_pidfd)
                spdlog::warn("A child that ends is found only by periodic checks: pidfd: {}", os_error_text(errno));
            impl_->warned_pidfd = true;
            if (entry.pidfd >= 0) ::close(entry.pidfd);
            entry.pidfd = -1;
        }
    }
    impl_->entries.emplace(id, std::move(entry));
    return id;
}

void TunnelWatch::forget(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end()) return;
    // If process_ended() has already taken the pidfd out of epoll, the second removal fails
    // harmlessly; the descriptor still has to be closed here.
    if (it->second.pidfd >= 0) {
        ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, it->second.pidfd, nullptr);
        ::close(it->second.pidfd);
    }
    impl_->entries.erase(it);
}

std::optional<std::string> TunnelWatch::child_end(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // Zeroed because waitid() also returns 0 when WNOHANG finds the child still running; si_pid
    // staying 0 tells that case apart. WNOWAIT leaves the ended child to be reaped by its owner.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return std::nullopt;
    // si_status holds the exit status after a normal exit and the signal number otherwise, with or
    // without a core dump.
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "was killed by signal " + std::to_string(info.si_status);
}

}  // namespace wgctrl::linux_
