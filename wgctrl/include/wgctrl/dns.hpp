#pragma once
// Process-wide DNS facade. Used only under the DNS lock, on a blocking worker.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wgctrl/error.hpp"

namespace wgctrl::platform_specific::common {

enum class DnsErrorKind { Initialize, Deinitialize, SetServers, ObtainLuid, UpdatePolicy };

struct DnsError {
    DnsErrorKind kind;
    std::optional<std::string> cause;  // text of the underlying failure, when there is one

    // The kind's own text, e.g. "Failed to set new DNS servers on interface".
    std::string display() const;
};

template <class T>
using DnsResult = std::expected<T, DnsError>;

class DnsMonitor {
public:
    virtual ~DnsMonitor() = default;
    virtual DnsResult<void> set_dns(const std::string& luid, const std::vector<std::string>& servers) = 0;
    virtual DnsResult<void> reset_dns() = 0;
};

// Failure comes back as Internal carrying the DnsError's display text.
WgResult<std::unique_ptr<DnsMonitor>> create_dns_monitor();

}  // namespace wgctrl::platform_specific::common
