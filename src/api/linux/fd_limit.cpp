/*
 * Sets the soft descriptor limit to the hard one, which needs no special privilege.
 */
#include "api/fd_limit.hpp"

#include <sys/resource.h>

namespace api {

void raise_fd_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace api
