#pragma once
// What the service host decides, apart from the system calls that carry it out: the status it
// reports, the answer to each control and the order of the service main routine's steps. The
// Windows glue hands the system's calls in; tests hand in fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/shutdown.hpp"

namespace svc {

// The name in the dispatcher table and the control-handler registration. An own-process
// service is not matched by name, so this need not be the installed service name.
inline constexpr std::u16string_view kDispatchName = u"Halvane VPN";

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;

inline constexpr std::uint32_t kControlStop = 0x1;
inline constexpr std::uint32_t kControlInterrogate = 0x4;
inline constexpr std::uint32_t kControlShutdown = 0x5;
inline constexpr std::uint32_t kControlPreshutdown = 0xF;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// The fields of the system's service status record, in its order.
struct ServiceStatus {
    std::uint32_t service_type;
    std::uint32_t current_state;
    std::uint32_t controls_accepted;
    std::uint32_t win32_exit_code;
    std::uint32_t service_specific_exit_code;
    std::uint32_t check_point;
    std::uint32_t wait_hint;

    bool operator==(const ServiceStatus&) const = default;
};

// Running at once (no start-pending), accepting stop only; stopped with exit code 0.
ServiceStatus running_status();
ServiceStatus stopped_status();

// Answers the controls the system sends. Called on the dispatcher thread only.
class ControlHandler {
public:
    // The sending end of the stop channel; the handler gives it up after a stop, shutdown or
    // preshutdown, so the daemon sees the channel closed even if no message got through.
    void attach(std::shared_ptr<core::ShutdownChannel> sender) { sender_ = std::move(sender); }

    // The value the system hands back to whoever sent the control.
    std::uint32_t handle(std::uint32_t control);

private:
    std::shared_ptr<core::ShutdownChannel> sender_;
};

// The system calls the service main routine needs.
struct HostCalls {
    // Registers `handler` as the service's control handler; false when the system refuses.
    std::function<bool(ControlHandler& handler)> register_handler;
    // Reports a status; false when the system refuses.
    std::function<bool(const ServiceStatus& status)> set_status;
};

// The service main routine: stop channel, handler, running, the daemon body, stopped.
// `handler` must outlive any control the system may still send, so the caller owns it.
void run_service_main(ControlHandler& handler, const HostCalls& calls,
                      const std::function<void(core::ShutdownReceiver)>& body);

}  // namespace svc
