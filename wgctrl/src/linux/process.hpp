#pragma once
// Child processes started from an argument vector, never through a shell.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wgctrl::linux_ {

struct SpawnResult {
    pid_t pid = -1;
    int error = 0;  // errno when the program could not be started
};

// Starts `path` with `args` (argv[0] is `path`), the current environment plus
// `extra_env` ("NAME=value" entries replace same-named ones), stdin on
// /dev/null, no inherited descriptors beyond 0-2, default signal handling and
// its own process group (a console Ctrl-C reaches the daemon, which then
// tears the interface down in order). `stderr_fd`, when given, becomes its
// standard error.
//
// The child gets SIGTERM when this process ends, however it ends (SIGKILL
// included): nothing we start outlives us. Children are forked from one thread
// that lives as long as the process, since the kernel ties that signal to the
// forking thread; the caller waits for the fork and exec.
SpawnResult spawn(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, bool quiet_stdout = false, int stderr_fd = -1);

// Non-blocking: the raw wait status when the child has ended (and is reaped).
std::optional<int> try_reap(pid_t pid);
// Waits up to `limit`; the raw wait status or nullopt if still running.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit);
// SIGTERM, a short grace period, then SIGKILL; always reaps.
void terminate(pid_t pid, std::chrono::milliseconds grace);

// "exited with status 1" / "was killed by signal 9".
std::string describe_wait_status(int status);

}  // namespace wgctrl::linux_
