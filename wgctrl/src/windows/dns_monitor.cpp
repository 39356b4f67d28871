/*
 * Sets an adapter's DNS servers through the windns functions and, where the policy is enabled,
 * writes the same servers to a DNS policy in the registry. create() initialises windns and removes
 * an existing policy before it hands out a monitor; the destructor removes the policy again and
 * deinitialises windns. In between, set_dns() sets the servers first and the policy second, and
 * reset_dns() removes the policy only. A failed policy write is just logged, as the servers are
 * set by then, while a failed removal is returned by create() and reset_dns().
 */
#include "dns_monitor.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "utf16.hpp"
#include "winlog.hpp"
#include "wgctrl/text.hpp"

namespace wgctrl::windows_ {

namespace {

using wgc::DnsError;
using wgc::DnsErrorKind;

// windns hands this back to the log callback as its context.
char kWinDnsContext[] = "WinDns";

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// The text starts as "[", so a size above 1 means an item is already there: two items give ["a",
// "b"] (2), none gives [] (0).
std::string listing(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) out += (out.size() > 1 ? ", \"" : "\"") + item + "\"";
    return out + "] (" + std::to_string(items.size()) + ")";
}

// "Error: <error>" and a "Caused by: <cause>" line for each cause in turn.
std::string error_chain(std::string_view error, const std::vector<std::string>& causes) {
    std::string text = "Error: " + std::string(error);
    for (const auto& cause : causes) text += "\nCaused by: " + cause;
    return text;
}

std::vector<std::string> causes_of(const DnsError& error) {
    std::vector<std::string> causes{error.display()};
    if (error.cause) causes.push_back(*error.cause);
    return causes;
}

}  // namespace

wgc::DnsResult<std::unique_ptr<WinDnsMonitor>> WinDnsMonitor::create(Deps deps) {
    // No monitor exists yet on this path, so its destructor does not run and windns is not
    // deinitialised.
    if (!deps.windns.initialize || !deps.windns.initialize(&windns_log_callback, kWinDnsContext))
        return std::unexpected(DnsError{DnsErrorKind::Initialize, std::nullopt});
    std::unique_ptr<WinDnsMonitor> monitor(new WinDnsMonitor(std::move(deps)));
    if (monitor->deps_.policy_enabled) {
        // The registry outlasts the process, so a policy from an earlier run may still be there.
        if (auto error = monitor->remove_policy()) {
            monitor.reset();  // tries the removal once more and deinitialises windns
            return std::unexpected(*error);
        }
    }
    return monitor;
}

WinDnsMonitor::~WinDnsMonitor() {
    // A destructor cannot return the error, so it is logged, and windns is deinitialised all the
    // same.
    if (deps_.policy_enabled) {
        if (auto error = remove_policy())
            write_log(spdlog::level::warn, log_target::kDns,
                      error_chain("Failed to reset DNS cache policy", causes_of(*error)));
    }
    if (deps_.windns.deinitialize && deps_.windns.deinitialize())
        write_log(spdlog::level::trace, log_target::kDns, "Successfully deinitialized WinDns");
    else
        write_log(spdlog::level::err, log_target::kDns, "Failed to deinitialize WinDns");
}

// A value means failure and nullopt means success, the reverse of the DnsResult functions around
// it.
std::optional<wgc::DnsError> WinDnsMonitor::remove_policy() {
    if (auto r = remove_dns_policy(deps_.registry); !r)
        return DnsError{DnsErrorKind::UpdatePolicy, os_error_text(deps_.os_message, r.error())};
    return std::nullopt;
}

wgc::DnsResult<void> WinDnsMonitor::set_dns(const std::string& luid_text, const std::vector<std::string>& servers) {
    std::vector<std::string> texts, v4, v6;
    for (const auto& s : servers) {
        // All servers are parsed before anything is changed, so one bad entry leaves the present
        // settings as they are.
        auto ip = wgc::parse_ip(s);
        if (!ip) return std::unexpected(DnsError{DnsErrorKind::SetServers, "not an IP address: " + s});
        // The parsed address is written out again, so the log, windns and the policy all get the
        // same spelling.
        texts.push_back(ip->to_string());
        (ip->v6 ? v6 : v4).push_back(texts.back());
    }
    write_log(spdlog::level::info, log_target::kCommon, "Setting DNS servers to " + join(texts, ", "));

    std::vector<std::u16string> wide4, wide6;
    for (const auto& t : v4) wide4.push_back(utf8_to_utf16(t));
    for (const auto& t : v6) wide6.push_back(utf8_to_utf16(t));
    // These arrays borrow from the wide strings, which therefore have to be complete first: a
    // later push_back could move a string and leave its pointer dangling.
    std::vector<const char16_t*> ptr4, ptr6;
    for (const auto& w : wide4) ptr4.push_back(w.c_str());
    for (const auto& w : wide6) ptr6.push_back(w.c_str());
    // A closing null keeps the arrays non-null (and terminated) even when empty.
    ptr4.push_back(nullptr);
    ptr6.push_back(nullptr);
    if (log_enabled(spdlog::level::trace)) {
        write_log(spdlog::level::trace, log_target::kDns, "ipv4 ips: " + listing(v4));
        write_log(spdlog::level::trace, log_target::kDns, "ipv6 ips: " + listing(v6));
    }

    auto luid = parse_luid(luid_text);
    if (!luid) return std::unexpected(DnsError{DnsErrorKind::ObtainLuid, luid.error()});
    // The counts come from the lists without the closing null, so a family with no servers is
    // passed as a count of 0.
    if (!deps_.windns.set || !deps_.windns.set(&*luid, ptr4.data(), static_cast<std::uint32_t>(v4.size()),
                                               ptr6.data(), static_cast<std::uint32_t>(v6.size())))
        return std::unexpected(DnsError{DnsErrorKind::SetServers, std::nullopt});

    if (deps_.policy_enabled) {
        // The policy gets both families in one list, in the caller's order and separated by
        // semicolons.
        if (auto r = write_dns_policy(deps_.registry, join(texts, ";")); !r) {
            const DnsError error{DnsErrorKind::UpdatePolicy, os_error_text(deps_.os_message, r.error())};
            // The cause was filled in just above, so it can be dereferenced here.
            write_log(spdlog::level::err, log_target::kDns, error_chain(error.display(), {*error.cause}));
            write_log(spdlog::level::warn, log_target::kDns, "DNS resolution may be slowed down");
        }
    }
    return {};
}

// The adapter's server list is not touched; with the policy disabled this only writes the log line
// and succeeds.
wgc::DnsResult<void> WinDnsMonitor::reset_dns() {
    write_log(spdlog::level::info, log_target::kCommon, "Resetting DNS");
    if (deps_.policy_enabled) {
        if (auto error = remove_policy()) return std::unexpected(*error);
    }
    return {};
}

}  // namespace wgctrl::windows_
