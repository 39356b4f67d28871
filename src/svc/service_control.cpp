#include "svc/service_control.hpp"

#include <utility>
#include <vector>

#include "common/command_line.hpp"
#include "common/wtf8.hpp"

namespace svc::svcman {
namespace {

// The message of a failed system call, with the system's own code and text.
std::unexpected<std::string> failed(const ScmCalls& calls, std::string_view what) {
    return std::unexpected(std::string(what) + ": " + calls.error_text(calls.last_error()));
}

// Closes what it holds, newest first (service, then manager).
class Handles {
public:
    explicit Handles(const ScmCalls& calls) : calls_(calls) {}
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        // Only reached on a failure path: the first error is the one worth reporting.
        while (!open_.empty()) {
            calls_.close_handle(open_.back());
            open_.pop_back();
        }
    }

    void hold(Handle h) { open_.push_back(h); }

    // The closes of the success path: a failure here is a failure of the operation.
    Result close_all() {
        while (!open_.empty()) {
            const Handle h = open_.back();
            open_.pop_back();
            if (!calls_.close_handle(h)) return failed(calls_, "Failed to close a service handle");
        }
        return {};
    }

private:
    const ScmCalls& calls_;
    std::vector<Handle> open_;
};

Result check_target(std::string_view target) {
    if (target != kSupportedTarget) return std::unexpected("Not supported feature: " + std::string(target));
    return {};
}

const std::string kServiceLabel = "service " + util::wtf8_from_utf16(kServiceName);

std::expected<Handle, std::string> open_manager(const ScmCalls& calls, Handles& handles, std::uint32_t access) {
    const Handle manager = calls.open_manager(access);
    if (!manager) return failed(calls, "Failed to open the service control manager");
    handles.hold(manager);
    return manager;
}

// Connects to the manager and opens the installed service with `access`.
std::expected<Handle, std::string> open_service(const ScmCalls& calls, Handles& handles, std::uint32_t access) {
    auto manager = open_manager(calls, handles, kScManagerConnect);
    if (!manager) return std::unexpected(manager.error());
    const Handle service = calls.open_service(*manager, kServiceName, access);
    if (!service) return failed(calls, "Failed to open " + kServiceLabel);
    handles.hold(service);
    return service;
}

}  // namespace

std::string registered_command_line(std::string_view executable, const std::optional<std::string>& config_path) {
    std::string line = util::quote_windows_argument(executable);
    if (config_path) line += " --config " + util::quote_windows_argument(*config_path);
    return line;
}

Result install(const ScmCalls& calls, std::string_view target, const std::optional<std::string>& config_path) {
    if (auto ok = check_target(target); !ok) return ok;
    Handles handles(calls);
    auto manager = open_manager(calls, handles, kScManagerConnect | kScManagerCreateService);
    if (!manager) return std::unexpected(manager.error());
    auto exe = calls.executable_path();
    if (!exe) return std::unexpected("Failed to determine the daemon's executable path: " + exe.error());

    const std::u16string command_line = util::utf16_from_wtf8(registered_command_line(*exe, config_path));
    const Handle service = calls.create_service(
        *manager, {kServiceName, kDisplayName, kServiceChangeConfig | kServiceStart, kServiceWin32OwnProcess, kServiceAutoStart,
                   kServiceErrorNormal, command_line});
    if (!service) return failed(calls, "Failed to create " + kServiceLabel);
    handles.hold(service);
    if (!calls.set_description(service, kDescription))
        return failed(calls, "Failed to set the description of " + kServiceLabel);
    if (!calls.set_failure_actions(service, kRestartOnCrash))
        return failed(calls, "Failed to set the failure actions of " + kServiceLabel);
    return handles.close_all();
}

Result start(const ScmCalls& calls, std::string_view target) {
    if (auto ok = check_target(target); !ok) return ok;
    Handles handles(calls);
    auto service = open_service(calls, handles, kServiceStart);
    if (!service) return std::unexpected(service.error());
    if (!calls.start_service(*service, kStartArgument)) return failed(calls, "Failed to start " + kServiceLabel);
    return handles.close_all();
}

Result stop(const ScmCalls& calls, std::string_view target) {
    if (auto ok = check_target(target); !ok) return ok;
    Handles handles(calls);
    auto service = open_service(calls, handles, kServiceStop);
    if (!service) return std::unexpected(service.error());
    if (!calls.control_stop(*service)) return failed(calls, "Failed to stop " + kServiceLabel);
    return handles.close_all();
}

Result uninstall(const ScmCalls& calls, std::string_view target) {
    if (auto ok = check_target(target); !ok) return ok;
    Handles handles(calls);
    auto service = open_service(calls, handles, kDelete | kServiceStop | kServiceQueryStatus);
    if (!service) return std::unexpected(service.error());
    std::uint32_t state = 0;
    if (!calls.query_state(*service, state)) return failed(calls, "Failed to query the status of " + kServiceLabel);
    if (state != kServiceStopped) {
        if (calls.control_stop(*service)) {
            // One fixed pause for the daemon to wind down; a service still running is deleted when it stops.
            calls.sleep_ms(1000);
        } else if (calls.last_error() != kErrorServiceNotActive) {
            return failed(calls, "Failed to stop " + kServiceLabel);
        }
        // Not active: it stopped between the query and the stop (a stop sent just before, say), so
        // what the stop was for is done.
    }
    if (!calls.delete_service(*service)) return failed(calls, "Failed to delete " + kServiceLabel);
    return handles.close_all();
}

}  // namespace svc::svcman
