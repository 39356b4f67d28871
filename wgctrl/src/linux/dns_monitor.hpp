#pragma once
#include <memory>
#include <string>
#include <vector>

#include "wgctrl/dns.hpp"

namespace wgctrl::linux_ {

// The first executable of the candidates is used as resolvectl.
std::unique_ptr<platform_specific::common::DnsMonitor> make_resolvectl_dns_monitor(
    std::vector<std::string> resolvectl_candidates);

}  // namespace wgctrl::linux_
