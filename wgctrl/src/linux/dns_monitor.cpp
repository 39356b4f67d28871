// DnsMonitor for Linux: per-link DNS servers through systemd-resolved's
// resolvectl, run from an argument vector (no shell).
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.hpp"
#include "wgctrl/dns.hpp"
#include "wgctrl/text.hpp"

namespace wgctrl::linux_ {

namespace {

namespace wgc = wgctrl::platform_specific::common;
using wgc::DnsError;
using wgc::DnsErrorKind;

constexpr auto kResolvectlTimeout = std::chrono::seconds(10);

// Read once per process, like the routing-domain switch it stands for.
bool policy_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("HALVANE_DNS_CACHE_POLICY");
        return !(v && std::string_view(v) == "0");
    }();
    return enabled;
}

std::optional<std::string> find_resolvectl() {
    for (const char* p : {"/usr/bin/resolvectl", "/bin/resolvectl"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// Decimal u64 with an optional leading "+"; the error texts name the fault.
std::expected<std::uint64_t, std::string> parse_luid(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::unexpected("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

// Runs resolvectl; nullopt on success, else the reason.
std::optional<std::string> run_resolvectl(const std::string& path, const std::vector<std::string>& args) {
    auto child = spawn(path, args, {}, true);
    if (child.pid < 0) return "cannot start " + path + ": " + std::system_category().message(child.error);
    auto status = wait_for(child.pid, kResolvectlTimeout);
    if (!status) {
        terminate(child.pid, std::chrono::milliseconds(500));
        return path + " did not finish in time";
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
    return path + " " + describe_wait_status(*status);
}

bool link_exists(std::uint64_t index) {
    char name[IF_NAMESIZE];
    return index <= UINT32_MAX && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr;
}

class ResolvectlDnsMonitor final : public wgc::DnsMonitor {
public:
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
        auto index = parse_luid(luid);
        if (!index) return std::unexpected(DnsError{DnsErrorKind::ObtainLuid, index.error()});
        auto tool = find_resolvectl();
        if (!tool)
            return std::unexpected(DnsError{DnsErrorKind::SetServers, "resolvectl (systemd-resolved) is not installed"});

        const std::string link = std::to_string(*index);
        std::vector<std::string> args{"dns", link};
        if (texts.empty()) args.emplace_back("");  // an empty argument clears the list
        for (auto& t : texts) args.push_back(t);
        if (auto err = run_resolvectl(*tool, args)) return std::unexpected(DnsError{DnsErrorKind::SetServers, *err});
        last_link_ = *index;

        if (policy_enabled()) {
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
    wgc::DnsResult<void> revert() {
        if (!last_link_) return {};
        // A link that is gone took its DNS settings with it.
        if (!link_exists(*last_link_)) {
            last_link_.reset();
            return {};
        }
        auto tool = find_resolvectl();
        if (!tool)
            return std::unexpected(
                DnsError{DnsErrorKind::UpdatePolicy, "resolvectl (systemd-resolved) is not installed"});
        if (auto err = run_resolvectl(*tool, {"revert", std::to_string(*last_link_)}))
            return std::unexpected(DnsError{DnsErrorKind::UpdatePolicy, *err});
        last_link_.reset();
        return {};
    }

    std::optional<std::uint64_t> last_link_;
};

}  // namespace

}  // namespace wgctrl::linux_

namespace wgctrl::platform_specific::common {

// Nothing to initialise: a missing resolvectl is reported when DNS is set.
WgResult<std::unique_ptr<DnsMonitor>> create_dns_monitor() {
    return std::unique_ptr<DnsMonitor>(std::make_unique<linux_::ResolvectlDnsMonitor>());
}

}  // namespace wgctrl::platform_specific::common
