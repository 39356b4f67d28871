#pragma once
// The service layer: the service host and the service-management operations. The platform
// decides what they do; on platforms without a service manager they fail as documented.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shutdown.hpp"

namespace svc {

// Hands the thread to the service dispatcher, which runs `body` on the service thread.
// Returns false when the service manager cannot be reached.
bool run_service_host(const std::function<void(core::ShutdownReceiver)>& body);

// What to tell the user after the host could not reach a service manager; empty when the
// platform has nothing to add.
std::string_view no_service_manager_hint();

}  // namespace svc

namespace svc::svcman {

// Each ends the process with a fatal error when it fails.
void install(const std::string& target, const std::optional<std::string>& config_path);
void uninstall(const std::string& target);
void start(const std::string& target);
void stop(const std::string& target);

}  // namespace svc::svcman
