#pragma once
// DnsMonitor on Windows: servers set on the adapter through windns.dll, plus a
// DnsCache name-resolution policy in the registry (on unless
// HALVANE_DNS_CACHE_POLICY is "0").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dns_settings.hpp"
#include "dns_policy.hpp"
#include "os_error.hpp"
#include "wgctrl/dns.hpp"

namespace wgctrl::windows_ {

namespace wgc = wgctrl::platform_specific::common;

using WinDnsLogCallback = void(HALVANE_WINAPI*)(std::uintptr_t level, const char* message, void* context);

// windns.dll. Booleans are C `bool`.
struct WinDnsApi {
    bool(HALVANE_WINAPI* initialize)(WinDnsLogCallback callback, void* context) = nullptr;
    bool(HALVANE_WINAPI* set)(const std::uint64_t* luid, const char16_t** ipv4, std::uint32_t ipv4_count,
                              const char16_t** ipv6, std::uint32_t ipv6_count) = nullptr;
    bool(HALVANE_WINAPI* deinitialize)() = nullptr;
};

using wgc::dns_cache_policy_enabled;
using wgc::dns_cache_policy_from;
using wgc::parse_luid;

class WinDnsMonitor final : public wgc::DnsMonitor {
public:
    struct Deps {
        WinDnsApi windns;
        RegistryApi registry;
        OsMessage os_message;
        bool policy_enabled = true;
    };

    // Initialises windns and removes a policy left by an earlier run.
    static wgc::DnsResult<std::unique_ptr<WinDnsMonitor>> create(Deps deps);
    // Removes the policy and deinitialises windns; problems are logged.
    ~WinDnsMonitor() override;

    wgc::DnsResult<void> set_dns(const std::string& luid, const std::vector<std::string>& servers) override;
    wgc::DnsResult<void> reset_dns() override;

private:
    explicit WinDnsMonitor(Deps deps) : deps_(std::move(deps)) {}
    std::optional<wgc::DnsError> remove_policy();

    Deps deps_;
};

}  // namespace wgctrl::windows_
