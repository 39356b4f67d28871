#include "api/fd_limit.hpp"

namespace api {

// Sockets are kernel handles here, with no per-process limit to raise.
void raise_fd_limit() {}

}  // namespace api
