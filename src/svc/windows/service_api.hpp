/*
 * Mirrors the records that this process and the service manager exchange, and imports the calls
 * that carry them. A running service gives the dispatcher a table, registers a control handler and
 * reports ServiceStatus through the handle it got back. The managing side opens the manager, opens
 * or creates a service through that handle, and releases both with CloseServiceHandle. Handles are
 * opaque pointers, null on failure; calls returning BOOL give zero on failure.
 */
#pragma once
// The service manager functions of advapi32.dll the service glue calls, declared here so no
// SDK header is needed. Sizes are pinned where the system reads our records.
#include "common/windows/win32_api.hpp"

namespace win32 {

using ScHandle = void*;
using ServiceStatusHandle = void*;

// The system reads these fields by offset, and service_host.cpp fills them with a positional
// initializer, so swapping two of them would report wrong values without a compile error.
struct ServiceStatus {
    DWORD service_type;
    DWORD current_state;
    DWORD controls_accepted;
    DWORD win32_exit_code;
    DWORD service_specific_exit_code;
    DWORD check_point;
    DWORD wait_hint;
};
static_assert(sizeof(ServiceStatus) == 28);

struct ServiceStatusProcess {
    ServiceStatus status;
    DWORD process_id;
    DWORD service_flags;
};
// The embedded status plus two DWORDs: 28 + 4 + 4. query_state passes this size as the length of
// its buffer.
static_assert(sizeof(ServiceStatusProcess) == 36);

using ServiceMainFunction = void(__stdcall*)(DWORD argc, WCHAR** argv);
using HandlerFunctionEx = DWORD(__stdcall*)(DWORD control, DWORD event_type, void* event_data, void* context);

// The dispatcher takes an array of these and finds its end only by an entry whose members are both
// null.
struct ServiceTableEntryW {
    WCHAR* name;
    ServiceMainFunction main;
};

struct ServiceDescriptionW {
    WCHAR* description;
};

struct ScAction {
    int type;
    DWORD delay_ms;
};
static_assert(sizeof(ScAction) == 8);

struct ServiceFailureActionsW {
    DWORD reset_period_s;
    WCHAR* reboot_message;
    WCHAR* command;
    DWORD action_count;
    ScAction* actions;
};
// Holds for 8-byte pointers: period 4 and padding 4, two pointers 16, count 4 and padding 4, last
// pointer 8. A 32-bit build stops here.
static_assert(sizeof(ServiceFailureActionsW) == 40);

inline constexpr DWORD kServiceConfigDescription = 1;
inline constexpr DWORD kServiceConfigFailureActions = 2;
inline constexpr int kScActionRestart = 1;
inline constexpr int kScStatusProcessInfo = 0;

}  // namespace win32

extern "C" {
__declspec(dllimport) win32::BOOL __stdcall StartServiceCtrlDispatcherW(const win32::ServiceTableEntryW* table);
__declspec(dllimport) win32::ServiceStatusHandle __stdcall RegisterServiceCtrlHandlerExW(
    const win32::WCHAR* name, win32::HandlerFunctionEx handler, void* context);
__declspec(dllimport) win32::BOOL __stdcall SetServiceStatus(win32::ServiceStatusHandle handle,
                                                             win32::ServiceStatus* status);
__declspec(dllimport) win32::ScHandle __stdcall OpenSCManagerW(const win32::WCHAR* machine,
                                                               const win32::WCHAR* database, win32::DWORD access);
__declspec(dllimport) win32::ScHandle __stdcall CreateServiceW(
    win32::ScHandle manager, const win32::WCHAR* name, const win32::WCHAR* display_name, win32::DWORD access,
    win32::DWORD service_type, win32::DWORD start_type, win32::DWORD error_control,
    const win32::WCHAR* binary_path, const win32::WCHAR* load_order_group, win32::DWORD* tag,
    const win32::WCHAR* dependencies, const win32::WCHAR* account, const win32::WCHAR* password);
// The level decides which record info must point to: ServiceDescriptionW for
// kServiceConfigDescription, ServiceFailureActionsW for kServiceConfigFailureActions. The compiler
// cannot check that pairing through a void pointer.
__declspec(dllimport) win32::BOOL __stdcall ChangeServiceConfig2W(win32::ScHandle service, win32::DWORD level,
                                                                  void* info);
__declspec(dllimport) win32::ScHandle __stdcall OpenServiceW(win32::ScHandle manager, const win32::WCHAR* name,
                                                             win32::DWORD access);
__declspec(dllimport) win32::BOOL __stdcall StartServiceW(win32::ScHandle service, win32::DWORD argc,
                                                          const win32::WCHAR** argv);
__declspec(dllimport) win32::BOOL __stdcall ControlService(win32::ScHandle service, win32::DWORD control,
                                                           win32::ServiceStatus* status);
__declspec(dllimport) win32::BOOL __stdcall QueryServiceStatusEx(win32::ScHandle service, int level,
                                                                 unsigned char* buffer, win32::DWORD size,
                                                                 win32::DWORD* needed);
__declspec(dllimport) win32::BOOL __stdcall DeleteService(win32::ScHandle service);
__declspec(dllimport) win32::BOOL __stdcall CloseServiceHandle(win32::ScHandle handle);
__declspec(dllimport) void __stdcall Sleep(win32::DWORD ms);
}
