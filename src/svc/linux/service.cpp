// No Windows service manager here: the host cannot connect, and every management operation is
// an unsupported feature, whatever its target.
#include "svc/service.hpp"
#include "core/fatal.hpp"

namespace svc {

bool run_service_host(const std::function<void(core::ShutdownReceiver)>&) { return false; }

std::string_view no_service_manager_hint() {
    return "On Linux the daemon runs in the foreground: start it with --foreground, as the systemd unit does.";
}

}  // namespace svc

namespace svc::svcman {
namespace {
[[noreturn]] void unsupported(const std::string& target) { core::fatal("Not supported feature: " + target); }
}  // namespace

void install(const std::string& target, const std::optional<std::string>&) { unsupported(target); }
void uninstall(const std::string& target) { unsupported(target); }
void start(const std::string& target) { unsupported(target); }
void stop(const std::string& target) { unsupported(target); }

}  // namespace svc::svcman
