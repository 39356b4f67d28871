// Tables filled from the real DLLs with LoadLibraryExW + GetProcAddress.
#include <string>

#include "glue.hpp"
#include "win32_decl.hpp"

namespace wgctrl::windows_::glue {

namespace {

// Fills one slot, taking the function type from the slot itself. A module that failed to load and
// a name it does not export both end as null, so callers can resolve a whole table without
// checking each step.
template <class Fn>
void resolve(win32::Module module, const char* name, Fn& slot) {
    // Through void(*)(): the one cast between function types that claims nothing.
    slot = module ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : nullptr;
}

// System libraries come from System32 only, and stay loaded for the process.
win32::Module system_library(const wchar_t* name) {
    // The handle is never passed to FreeLibrary, which keeps the function pointers taken from it
    // valid.
    return LoadLibraryExW(name, nullptr, win32::kLoadLibrarySearchSystem32);
}

// wireguard.dll beside the program. A service's working directory is the system folder, and a
// library found through the working directory could be anyone's.
std::wstring wireguard_path() {
    // Room for the longest path Windows handles, 32767 characters and the NUL.
    std::wstring path(32768, L'\0');
    const std::uint32_t n = GetModuleFileNameW(nullptr, path.data(), static_cast<std::uint32_t>(path.size()));
    // Zero means failure, and a result equal to the buffer size means the path was cut short;
    // otherwise n is the length without the NUL.
    if (n == 0 || n >= path.size()) return L"./wireguard.dll";
    path.resize(n);
    const auto slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"wireguard.dll";
}

}  // namespace

std::unique_ptr<WgNtLibrary> load_wireguard() {
    // No "insert a disk" or missing-file dialog may block a service.
    std::uint32_t old_mode = 0;
    // The mode belongs to this thread only. The old one is put back only if the change succeeded,
    // since otherwise old_mode was not filled in.
    const bool mode_set =
        SetThreadErrorMode(win32::kSemFailCriticalErrors | win32::kSemNoOpenFileErrorBox, &old_mode) != 0;
    // Worked out on the first call and reused; initialisation of a local static is thread-safe.
    static const std::wstring path = wireguard_path();
    // Loading a module already in the process only raises its reference count, so each successful
    // call here needs its own FreeLibrary.
    win32::Module module = LoadLibraryExW(path.c_str(), nullptr, 0);
    if (mode_set) SetThreadErrorMode(old_mode, nullptr);
    if (!module) return nullptr;

    // The index ties each slot to a name in kWgNtExportNames, so the two orders must stay in step.
    // The casts hide the function types: a swapped index would still compile and call the wrong
    // function.
    WgNtApi api;
    const auto& n = kWgNtExportNames;
    resolve(module, n[0], api.create_adapter);
    resolve(module, n[1], api.open_adapter);
    resolve(module, n[2], api.close_adapter);
    resolve(module, n[3], api.get_adapter_luid);
    resolve(module, n[4], api.get_running_driver_version);
    resolve(module, n[5], api.delete_driver);
    resolve(module, n[6], api.set_logger);
    resolve(module, n[7], api.set_adapter_logging);
    resolve(module, n[8], api.get_adapter_state);
    resolve(module, n[9], api.set_adapter_state);
    resolve(module, n[10], api.get_configuration);
    resolve(module, n[11], api.set_configuration);
    // The callable gives back the reference taken above. Once the last reference is gone the
    // module is unmapped and the pointers in `api` must no longer be called.
    return std::make_unique<WgNtLibrary>(api, [module] { FreeLibrary(module); });
}

const IpHelperApi& ip_helper_api() {
    // The lambda runs once, on first use, even with several threads calling; the returned
    // reference stays valid for later callers.
    static const IpHelperApi api = [] {
        IpHelperApi a;
        const win32::Module m = system_library(L"iphlpapi.dll");
        resolve(m, "InitializeIpForwardEntry", a.initialize_ip_forward_entry);
        resolve(m, "CreateIpForwardEntry2", a.create_ip_forward_entry2);
        resolve(m, "InitializeUnicastIpAddressEntry", a.initialize_unicast_ip_address_entry);
        resolve(m, "CreateUnicastIpAddressEntry", a.create_unicast_ip_address_entry);
        resolve(m, "InitializeIpInterfaceEntry", a.initialize_ip_interface_entry);
        resolve(m, "GetIpInterfaceEntry", a.get_ip_interface_entry);
        resolve(m, "SetIpInterfaceEntry", a.set_ip_interface_entry);
        return a;
    }();
    return api;
}

const RegistryApi& registry_api() {
    static const RegistryApi api = [] {
        RegistryApi a;
        const win32::Module advapi = system_library(L"advapi32.dll");
        resolve(advapi, "RegCreateKeyExW", a.create_key_ex);
        resolve(advapi, "RegCreateKeyTransactedW", a.create_key_transacted);
        resolve(advapi, "RegSetValueExW", a.set_value_ex);
        resolve(advapi, "RegDeleteValueW", a.delete_value);
        resolve(advapi, "RegDeleteTreeW", a.delete_tree);
        resolve(advapi, "RegCloseKey", a.close_key);
        // If ktmw32.dll does not load, the three transaction entries are null and write_dns_policy
        // stops with kErrorProcNotFound before touching the registry.
        const win32::Module ktm = system_library(L"ktmw32.dll");
        resolve(ktm, "CreateTransaction", a.create_transaction);
        resolve(ktm, "CommitTransaction", a.commit_transaction);
        resolve(ktm, "RollbackTransaction", a.rollback_transaction);
        // These two are linked directly, so they are never null.
        a.close_handle = CloseHandle;
        a.get_last_error = GetLastError;
        return a;
    }();
    return api;
}

// Listed in the member order of WinDnsApi: initialize, set, deinitialize. They come from the
// import library rather than a lookup by name, so no entry is null.
WinDnsApi windns_api() { return {WinDns_Initialize, WinDns_Set, WinDns_Deinitialize}; }

}  // namespace wgctrl::windows_::glue
