// DnsMonitor for Linux: per-link DNS servers through systemd-resolved's
// resolvectl, run from an argument vector (no shell).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/dns_settings.hpp"
#include "dns_monitor.hpp"
#include "process.hpp"
#include "wgctrl/dns.hpp"
#include "wgctrl/text.hpp"

namespace wgctrl::linux_ {

namespace {

namespace wgc = wgctrl::platform_specific::common;
using wgc::DnsError;
using wgc::DnsErrorKind;

constexpr auto kResolvectlTimeout = std::chrono::seconds(10);

// What resolvectl printed on standard error, on one line: the resolver's own reason
// ("Link 7 not known", "Launch helper exited ...") is the useful part of a failure.
std::string one_line(std::string text) {
    for (auto& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Runs resolvectl; nullopt on success, else the reason.
std::optional<std::string> run_resolvectl(const std::string& path, const std::vector<std::string>& args) {
    constexpr std::size_t kKeep = 1024;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "cannot start " + path + ": " + std::system_category().message(errno);
    auto child = spawn(path, args, {}, true, fds[1]);
    ::close(fds[1]);
    if (child.pid < 0) {
        ::close(fds[0]);
        return "cannot start " + path + ": " + std::system_category().message(child.error);
    }
    // Read to the end (the child may block on a full pipe otherwise), keeping the start.
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + kResolvectlTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[512];
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (err.size() < kKeep) err.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kKeep - err.size()));
    }
    ::close(fds[0]);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = wait_for(child.pid, std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        terminate(child.pid, std::chrono::milliseconds(500));
        return path + " did not finish in time";
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
    auto reason = path + " " + describe_wait_status(*status);
    if (auto text = one_line(std::move(err)); !text.empty()) reason += ": " + text;
    return reason;
}

bool link_exists(std::uint64_t index) {
    char name[IF_NAMESIZE];
    return index <= UINT32_MAX && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr;
}

class ResolvectlDnsMonitor final : public wgc::DnsMonitor {
public:
    explicit ResolvectlDnsMonitor(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

    ~ResolvectlDnsMonitor() override {
        if (auto r = revert(); !r)
            spdlog::warn("Error: Failed to reset DNS\nCaused by: {}", r.error().cause.value_or(r.error().display()));
    }

    wgc::DnsResult<void> set_dns(const std::string& luid, const std::vector<std::string>& servers) override {
        std::string joined;
        std::vector<std::string> texts;
        for (const auto& s : servers) {
            auto ip = wgc::parse_ip(s);
            // resolvectl would read a text starting with "-" as an option.
            if (!ip) return std::unexpected(DnsError{DnsErrorKind::SetServers, "not an IP address: " + s});
            texts.push_back(ip->to_string());
            joined += (joined.empty() ? "" : ", ") + texts.back();
        }
        spdlog::info("Setting DNS servers to {}", joined);
        auto index = wgc::parse_luid(luid);
        if (!index) return std::unexpected(DnsError{DnsErrorKind::ObtainLuid, index.error()});
        auto tool = find_resolvectl();
        if (!tool)
            return std::unexpected(DnsError{DnsErrorKind::SetServers, "resolvectl (systemd-resolved) is not installed"});

        const std::string link = std::to_string(*index);
        std::vector<std::string> args{"dns", link};
        if (texts.empty()) args.emplace_back("");  // an empty argument clears the list
        for (auto& t : texts) args.push_back(t);
        if (auto err = run_resolvectl(*tool, args)) return std::unexpected(DnsError{DnsErrorKind::SetServers, *err});
        links_.insert(*index);

        if (wgc::dns_cache_policy_enabled()) {
            // Send every name to these servers, as the tunnel's DNS is meant to be the system's.
            auto err = run_resolvectl(*tool, {"domain", link, "~."});
            if (!err) err = run_resolvectl(*tool, {"default-route", link, "yes"});
            if (err) {
                spdlog::error("Error: Failed to update dnscache policy config\nCaused by: {}", *err);
                spdlog::warn("DNS resolution may be slowed down");
            }
        }
        return {};
    }

    wgc::DnsResult<void> reset_dns() override {
        spdlog::info("Resetting DNS");
        return revert();
    }

private:
    // Undoes the daemon's DNS settings as a whole: every link set since the last reset.
    wgc::DnsResult<void> revert() {
        std::optional<DnsError> first_error;
        for (auto it = links_.begin(); it != links_.end();) {
            // A link that is gone took its DNS settings with it.
            if (!link_exists(*it)) {
                it = links_.erase(it);
                continue;
            }
            auto tool = find_resolvectl();
            std::optional<std::string> err =
                tool ? run_resolvectl(*tool, {"revert", std::to_string(*it)})
                     : std::optional<std::string>("resolvectl (systemd-resolved) is not installed");
            if (err) {
                if (!first_error) first_error = DnsError{DnsErrorKind::UpdatePolicy, *err};
                ++it;
            } else {
                it = links_.erase(it);
            }
        }
        if (first_error) return std::unexpected(*first_error);
        return {};
    }

    std::optional<std::string> find_resolvectl() const {
        for (const auto& p : candidates_)
            if (::access(p.c_str(), X_OK) == 0) return p;
        return std::nullopt;
    }

    std::vector<std::string> candidates_;
    std::set<std::uint64_t> links_;
};

}  // namespace

std::unique_ptr<platform_specific::common::DnsMonitor> make_resolvectl_dns_monitor(
    std::vector<std::string> resolvectl_candidates) {
    return std::make_unique<ResolvectlDnsMonitor>(std::move(resolvectl_candidates));
}

}  // namespace wgctrl::linux_

namespace wgctrl::platform_specific::common {

// Nothing to initialise: a missing resolvectl is reported when DNS is set.
WgResult<std::unique_ptr<DnsMonitor>> create_dns_monitor() {
    return linux_::make_resolvectl_dns_monitor({"/usr/bin/resolvectl", "/bin/resolvectl"});
}

}  // namespace wgctrl::platform_specific::common
