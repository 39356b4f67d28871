#pragma once
// What the Windows glue provides to the factories: tables filled from the real
// libraries and the few system services the portable code takes injected.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/dns_monitor.hpp"
#include "windows/ip_helper.hpp"
#include "windows/wireguard_api.hpp"

namespace wgctrl::windows_::glue {

// A fresh copy of ./wireguard.dll with its twelve entry points (null where
// missing); null when the module does not load.
std::unique_ptr<WgNtLibrary> load_wireguard();

// Resolved once per process; null entries for functions the system lacks.
const IpHelperApi& ip_helper_api();
const RegistryApi& registry_api();
WinDnsApi windns_api();

bool random_bytes(std::span<std::uint8_t, 16> out);
// GetLastError, for code that cannot see the system's declarations.
SysError HALVANE_WINAPI last_error();
std::string os_message(std::uint32_t code);
std::optional<std::u16string> ansi_to_utf16(std::string_view ansi);

}  // namespace wgctrl::windows_::glue
