#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <spdlog/spdlog.h>

namespace core {

void fatal(std::string_view message) {
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // Worker threads may still run: skip static destructors.
    std::_Exit(kFatalExitStatus);
}

}  // namespace core
