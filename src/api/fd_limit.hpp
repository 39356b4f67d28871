#pragma once

namespace api {

// Raises the process's descriptor limit as far as allowed, so a flood of idle connections meets the
// server's own connection cap first.
void raise_fd_limit();

}  // namespace api
