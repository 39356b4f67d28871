#pragma once
// Installing, starting, stopping and removing the daemon's service: the sequence of service
// manager calls, apart from the calls themselves. The Windows glue fills ScmCalls with the
// system's functions; tests fill it with fakes that record every call.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace svc::svcman {

inline constexpr std::string_view kSupportedTarget = "winsvc";

inline constexpr std::u16string_view kServiceName = u"halvane_vpn";
inline constexpr std::u16string_view kDisplayName = u"Halvane VPN";
inline constexpr std::u16string_view kDescription = u"Halvane VPN daemon";
inline constexpr std::u16string_view kStartArgument = u"Started using CLI";

inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kDelete = 0x10000;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceErrorNormal = 1;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceStopped = 1;
// ERROR_SERVICE_NOT_ACTIVE: a stop sent to a service that is not running.
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;

using Handle = void*;

// What the service manager does when the daemon dies: restart it after each delay in turn (the
// last one repeats), and count failures afresh once the service has run for the reset period.
struct FailureActions {
    std::uint32_t reset_period_s;
    std::span<const std::uint32_t> restart_delays_ms;
};
inline constexpr std::uint32_t kRestartDelaysMs[] = {1000, 5000, 30000};
inline constexpr FailureActions kRestartOnCrash{24 * 60 * 60, kRestartDelaysMs};

// What CreateServiceW is given; everything not here is absent (no group, tag, dependencies,
// account or password: the service runs as LocalSystem).
struct CreateRequest {
    std::u16string_view name;
    std::u16string_view display_name;
    std::uint32_t access;
    std::uint32_t service_type;
    std::uint32_t start_type;
    std::uint32_t error_control;
    std::u16string_view command_line;
};

// The service manager calls, with the system's meaning: a null handle or false is a failure,
// and last_error() then tells which. Strings are UTF-16.
struct ScmCalls {
    Handle (*open_manager)(std::uint32_t access);  // local computer, active database
    Handle (*create_service)(Handle manager, const CreateRequest& request);
    bool (*set_description)(Handle service, std::u16string_view description);
    // Needs the service opened with kServiceStart too, since its actions restart it.
    bool (*set_failure_actions)(Handle service, const FailureActions& actions);
    Handle (*open_service)(Handle manager, std::u16string_view name, std::uint32_t access);
    bool (*start_service)(Handle service, std::u16string_view argument);
    bool (*control_stop)(Handle service);
    bool (*query_state)(Handle service, std::uint32_t& current_state);
    bool (*delete_service)(Handle service);
    bool (*close_handle)(Handle handle);
    std::uint32_t (*last_error)();
    // "<system text> (os error <code>)".
    std::string (*error_text)(std::uint32_t code);
    void (*sleep_ms)(std::uint32_t ms);
    // The running executable's full path (WTF-8), or the failure as error_text gives it.
    std::expected<std::string, std::string> (*executable_path)();
};

// The service's registered command line: the executable, then "--config" and the path when
// one was given, each quoted only when the standard splitting rules need it.
std::string registered_command_line(std::string_view executable, const std::optional<std::string>& config_path);

// Each returns the fatal message when it fails; nothing of the service manager is left open.
using Result = std::expected<void, std::string>;
Result install(const ScmCalls& calls, std::string_view target, const std::optional<std::string>& config_path);
Result start(const ScmCalls& calls, std::string_view target);
Result stop(const ScmCalls& calls, std::string_view target);
Result uninstall(const ScmCalls& calls, std::string_view target);

}  // namespace svc::svcman
