#pragma once
#include "core/shutdown.hpp"

namespace vpnd {

// The daemon body: loads the configuration, builds the runtime and serves the API until it
// stops. A server that cannot start ends the process with a fatal error.
void run_daemon(core::ShutdownReceiver receiver = nullptr);

// The whole program: command line, configuration, re-launch, and the chosen road.
int run_main(int argc, char** argv);

}  // namespace vpnd
