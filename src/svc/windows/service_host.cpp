// The service host on the system's dispatcher: the table, the handler registration and the
// status reports. What they say is decided in svc/service_host.cpp.
#include "svc/service.hpp"
#include "svc/service_host.hpp"
#include "svc/windows/service_api.hpp"

#include <string>

namespace svc {
namespace {

// The dispatcher's service main routine takes no context.
const std::function<void(core::ShutdownReceiver)>* g_body = nullptr;
// Lives as long as the process: the system may still deliver a control after the main routine returned.
ControlHandler g_handler;

win32::DWORD __stdcall handle_control(win32::DWORD control, win32::DWORD, void*, void* context) {
    return static_cast<ControlHandler*>(context)->handle(control);
}

std::wstring dispatch_name() { return std::wstring(kDispatchName.begin(), kDispatchName.end()); }

void __stdcall service_main(win32::DWORD, win32::WCHAR**) {
    // The start arguments ("Started using CLI" from our own start) carry nothing the daemon uses.
    win32::ServiceStatusHandle status_handle = nullptr;
    const std::wstring name = dispatch_name();
    HostCalls calls{
        .register_handler =
            [&](ControlHandler& handler) {
                status_handle = RegisterServiceCtrlHandlerExW(name.c_str(), handle_control, &handler);
                return status_handle != nullptr;
            },
        .set_status =
            [&](const ServiceStatus& s) {
                win32::ServiceStatus status{s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                                            s.service_specific_exit_code, s.check_point, s.wait_hint};
                return SetServiceStatus(status_handle, &status) != 0;
            },
    };
    run_service_main(g_handler, calls, *g_body);
}

}  // namespace

bool run_service_host(const std::function<void(core::ShutdownReceiver)>& body) {
    g_body = &body;
    std::wstring name = dispatch_name();
    const win32::ServiceTableEntryW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    // Fails at once (1063) when the process was not started by the service manager.
    return StartServiceCtrlDispatcherW(table) != 0;
}

std::string_view no_service_manager_hint() { return {}; }

}  // namespace svc
