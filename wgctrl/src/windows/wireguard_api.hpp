#pragma once
// The C interface of wireguard.dll as a table of entry points, so the backend
// can run against the real library (filled by the Windows glue) or a fake.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "win_types.hpp"

namespace wgctrl::windows_ {

struct WgNtAdapter;  // opaque to us; only the library looks inside
using WgNtAdapterHandle = WgNtAdapter*;

// Logger levels of the library.
constexpr std::int32_t kWgNtLogInfo = 0;
constexpr std::int32_t kWgNtLogWarn = 1;
constexpr std::int32_t kWgNtLogErr = 2;

constexpr std::int32_t kWgNtAdapterDown = 0;
constexpr std::int32_t kWgNtAdapterUp = 1;

// Level, timestamp (100 ns units), NUL-terminated UTF-16 message (may be null).
using WgNtLoggerCallback = void(HALVANE_WINAPI*)(std::int32_t level, std::uint64_t timestamp,
                                                 const char16_t* message);

struct WgNtApi {
    // The library names its parameters (Name, TunnelType, RequestedGUID); the GUID
    // is 16 bytes and may be null.
    WgNtAdapterHandle(HALVANE_WINAPI* create_adapter)(const char16_t* name, const char16_t* tunnel_type,
                                                      const void* requested_guid) = nullptr;
    WgNtAdapterHandle(HALVANE_WINAPI* open_adapter)(const char16_t* name) = nullptr;
    void(HALVANE_WINAPI* close_adapter)(WgNtAdapterHandle adapter) = nullptr;
    void(HALVANE_WINAPI* get_adapter_luid)(WgNtAdapterHandle adapter, std::uint64_t* luid) = nullptr;
    Dword(HALVANE_WINAPI* get_running_driver_version)() = nullptr;
    Bool32(HALVANE_WINAPI* delete_driver)() = nullptr;
    void(HALVANE_WINAPI* set_logger)(WgNtLoggerCallback callback) = nullptr;
    Bool32(HALVANE_WINAPI* set_adapter_logging)(WgNtAdapterHandle adapter, std::int32_t log_state) = nullptr;
    Bool32(HALVANE_WINAPI* get_adapter_state)(WgNtAdapterHandle adapter, std::int32_t* state) = nullptr;
    Bool32(HALVANE_WINAPI* set_adapter_state)(WgNtAdapterHandle adapter, std::int32_t state) = nullptr;
    Bool32(HALVANE_WINAPI* get_configuration)(WgNtAdapterHandle adapter, void* config, Dword* bytes) = nullptr;
    Bool32(HALVANE_WINAPI* set_configuration)(WgNtAdapterHandle adapter, const void* config, Dword bytes) = nullptr;
};

// Export names, in the order of the table above.
inline constexpr std::array<const char*, 12> kWgNtExportNames = {
    "WireGuardCreateAdapter",     "WireGuardOpenAdapter",       "WireGuardCloseAdapter",
    "WireGuardGetAdapterLUID",    "WireGuardGetRunningDriverVersion", "WireGuardDeleteDriver",
    "WireGuardSetLogger",         "WireGuardSetAdapterLogging", "WireGuardGetAdapterState",
    "WireGuardSetAdapterState",   "WireGuardGetConfiguration",  "WireGuardSetConfiguration",
};

// A library counts as loaded only when every entry point resolved, also the
// ones the backend never calls: a partial library is some other file.
bool is_complete(const WgNtApi& api);

// One loaded copy of wireguard.dll. Destruction releases it.
class WgNtLibrary {
public:
    WgNtLibrary(const WgNtApi& api, std::function<void()> release) : api_(api), release_(std::move(release)) {}
    ~WgNtLibrary() {
        if (release_) release_();
    }
    WgNtLibrary(const WgNtLibrary&) = delete;
    WgNtLibrary& operator=(const WgNtLibrary&) = delete;

    const WgNtApi& api() const { return api_; }

private:
    WgNtApi api_;
    std::function<void()> release_;
};

// Loads a fresh copy; null when the module cannot be loaded at all.
using WgNtLoader = std::function<std::unique_ptr<WgNtLibrary>()>;

}  // namespace wgctrl::windows_
