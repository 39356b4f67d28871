// The service manager calls behind the install, start, stop and uninstall sequences of
// svc/service_control.cpp, each a thin forward to advapi32.dll.
#include "svc/service_control.hpp"
#include "svc/service.hpp"
#include "svc/windows/service_api.hpp"
#include "common/windows/error_text.hpp"
#include "core/fatal.hpp"
#include "core/process.hpp"

#include <string>
#include <vector>

namespace svc::svcman {
namespace {

// Copies unit by unit without converting. That is enough because wchar_t holds UTF-16 units on
// Windows, so surrogate pairs pass through unchanged.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

Handle open_manager(std::uint32_t access) { return OpenSCManagerW(nullptr, nullptr, access); }

Handle create_service(Handle manager, const CreateRequest& r) {
    const std::wstring name = wide(r.name), display = wide(r.display_name), command_line = wide(r.command_line);
    return CreateServiceW(manager, name.c_str(), display.c_str(), r.access, r.service_type, r.start_type,
                          r.error_control, command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool set_description(Handle service, std::u16string_view description) {
    // A named copy, because the record takes a mutable pointer and the text must stay alive until
    // ChangeServiceConfig2W returns.
    std::wstring text = wide(description);
    win32::ServiceDescriptionW info{text.data()};
    return ChangeServiceConfig2W(service, win32::kServiceConfigDescription, &info) != 0;
}

bool set_failure_actions(Handle service, const FailureActions& actions) {
    std::vector<win32::ScAction> restarts;
    // One restart action for each delay, in the given order: delays of 5000 and 60000 make two
    // actions, the first after five seconds, the second after a minute.
    for (const std::uint32_t delay : actions.restart_delays_ms) restarts.push_back({win32::kScActionRestart, delay});
    win32::ServiceFailureActionsW info{actions.reset_period_s, nullptr, nullptr,
                                       static_cast<win32::DWORD>(restarts.size()), restarts.data()};
    return ChangeServiceConfig2W(service, win32::kServiceConfigFailureActions, &info) != 0;
}

Handle open_service(Handle manager, std::u16string_view name, std::uint32_t access) {
    // The temporary string lives until the end of the full expression, so its pointer is valid for
    // the whole call.
    return OpenServiceW(manager, wide(name).c_str(), access);
}

bool start_service(Handle service, std::u16string_view argument) {
    const std::wstring arg = wide(argument);
    const win32::WCHAR* argv[] = {arg.c_str()};
    return StartServiceW(service, 1, argv) != 0;
}

// True means the stop request was delivered, not that the service has ended; query_state tells
// when it has. The status filled in here is dropped.
bool control_stop(Handle service) {
    win32::ServiceStatus status{};
    return ControlService(service, kServiceControlStop, &status) != 0;
}

bool query_state(Handle service, std::uint32_t& state) {
    win32::ServiceStatusProcess info{};
    win32::DWORD needed = 0;
    // On failure state keeps the caller's value, so it may be read only after a true result.
    if (!QueryServiceStatusEx(service, win32::kScStatusProcessInfo, reinterpret_cast<unsigned char*>(&info),
                              sizeof info, &needed))
        return false;
    state = info.status.current_state;
    return true;
}

bool delete_service(Handle service) { return DeleteService(service) != 0; }
bool close_handle(Handle handle) { return CloseServiceHandle(handle) != 0; }
// Ask right after the failed call: a later system call, close_handle included, may overwrite the
// thread's error code.
std::uint32_t last_error() { return GetLastError(); }
void sleep_ms(std::uint32_t ms) { Sleep(ms); }

std::string error_text(std::uint32_t code) { return win32::error_text(code); }

// Binds the shared sequences to the real system. Designated initializers must follow the order in
// which ScmCalls declares its members, so a new entry has to go in at the matching place.
constexpr ScmCalls kSystem{
    .open_manager = open_manager,
    .create_service = create_service,
    .set_description = set_description,
    .set_failure_actions = set_failure_actions,
    .open_service = open_service,
    .start_service = start_service,
    .control_stop = control_stop,
    .query_state = query_state,
    .delete_service = delete_service,
    .close_handle = close_handle,
    .last_error = last_error,
    .error_text = error_text,
    .sleep_ms = sleep_ms,
    .executable_path = process::executable_path,
};

// Turns a failed sequence into the end of the process, so the four functions below return to their
// caller only on success.
void or_fatal(const Result& result) {
    if (!result) core::fatal(result.error());
}

}  // namespace

// Not a recursion: the extra kSystem argument selects the overload that runs the sequence over a
// call table.
void install(const std::string& target, const std::optional<std::string>& config_path) {
    or_fatal(install(kSystem, target, config_path));
}
void uninstall(const std::string& target) { or_fatal(uninstall(kSystem, target)); }
void start(const std::string& target) { or_fatal(start(kSystem, target)); }
void stop(const std::string& target) { or_fatal(stop(kSystem, target)); }

}  // namespace svc::svcman
