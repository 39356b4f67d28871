#include "svc/service_host.hpp"

namespace svc {

ServiceStatus running_status() {
    return {kServiceWin32OwnProcess, kServiceRunning, kServiceAcceptStop, kNoError, 0, 0, 0};
}

ServiceStatus stopped_status() { return {kServiceWin32OwnProcess, kServiceStopped, 0, kNoError, 0, 0, 0}; }

std::uint32_t ControlHandler::handle(std::uint32_t control) {
    std::uint32_t answer = kErrorCallNotImplemented;
    if (control == kControlStop) {
        // Waits for room only while five stops are queued; fails at once if the daemon is gone.
        if (sender_) sender_->send();
        answer = kNoError;
    } else if (control == kControlInterrogate) {
        answer = kNoError;
    }
    if (control == kControlStop || control == kControlShutdown || control == kControlPreshutdown) {
        if (sender_) sender_->close_sending();
        sender_.reset();
    }
    return answer;
}

void run_service_main(ControlHandler& handler, const HostCalls& calls,
                      const std::function<void(core::ShutdownReceiver)>& body) {
    auto channel = std::make_shared<core::ShutdownChannel>();
    handler.attach(channel);
    // Without a handler or a running report the system never sees the service run: say nothing more.
    if (!calls.register_handler(handler)) return;
    if (!calls.set_status(running_status())) return;
    body(channel);
    calls.set_status(stopped_status());  // nothing to do if the system refuses it
}

}  // namespace svc
