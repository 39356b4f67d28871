/*
 * Gives the daemon its Linux view of paths, files, arguments and environment, and runs a child
 * process to its end. Most functions are independent wrappers around system calls. spawn_and_wait
 * is the exception: it shares g_child with the signal handler, and it blocks SIGINT and SIGTERM
 * around changes to that variable. While the child runs, those signals are passed on to it instead
 * of ending this process.
 */
#include "core/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace process {
namespace {

// Zero while there is no child to signal; the type is one a signal handler may read.
volatile sig_atomic_t g_child = 0;

void forward_signal(int sig) {
    // The check matters because kill with pid 0 would signal the caller's whole process group.
    if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

std::expected<std::string, std::string> executable_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // readlink cuts a long path silently, so a completely full buffer is treated as truncated.
    if (static_cast<size_t>(n) == buf.size()) return std::unexpected(std::string("path too long"));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::string parent_directory(const std::string& path) {
    auto pos = path.find_last_of(kPathSeparator);
    if (pos == std::string::npos) return ".";
    // A file directly under the root gives an empty string, so adding a separator and a name does
    // not double the separator.
    if (pos == 0) return "";
    return path.substr(0, pos);
}

bool is_runnable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Checking the open descriptor rather than the path ensures that the file tested is the file
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    // The size is only a hint for the allocation; reading goes on until end of file, so a file
    // that grows or reports size 0 is still read in full.
    out.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// Returns the raw wait status once the child has run, or an error text if it could not be started.
// Arguments and environment are built before the fork, so the child need not allocate memory.
std::expected<int, std::string> spawn_and_wait(const std::string& path, const std::vector<std::string>& args,
                                               const std::vector<EnvVar>& extra_env) {
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
        // The '=' check makes the match exact: an extra PORT replaces PORT=1 but leaves PORTAL=1
        // alone.
        for (const auto& v : extra_env)
            if (kv.size() > v.name.size() && kv.starts_with(v.name) && kv[v.name.size()] == '=') replaced = true;
        if (!replaced) env_store.emplace_back(kv);
    }
    for (const auto& v : extra_env) env_store.push_back(v.name + "=" + v.value);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Pointers are taken only once env_store is complete, since its growth could move the strings.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Stops that arrive while the child starts wait until its pid is known, so none is lost.
    sigset_t stops, old_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stops, &old_mask);
    struct sigaction sa {}, old_int {}, old_term {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);

    int report[2];
    std::expected<int, std::string> result;
    const pid_t parent = ::getpid();
    // Both ends close on exec, so a successful start shows up in the parent as end of file and a
    // failed one as an errno value.
    const bool piped = ::pipe2(report, O_CLOEXEC) == 0;
    pid_t pid = piped ? ::fork() : -1;
    if (pid == 0) {
        // The child: system calls only. It gets a stop when we die, however we die, and checks
        // that we did not die before it asked.
        auto fail = [&] {
            const int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
        if (::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        // Default actions must be back before the mask is restored, or a pending stop would run
        // forward_signal in the child and be lost, as g_child is 0 there.
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGTERM, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        ::execve(path.c_str(), argv.data(), envp.data());
        // execve returns only on failure.
        fail();
    }
    if (pid < 0) {
        result = std::unexpected(std::string(std::strerror(errno)));
        if (piped) {
            ::close(report[0]);
            ::close(report[1]);
        }
    } else {
        ::close(report[1]);
        int child_error = 0;
        ssize_t n;
        while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
        }
        ::close(report[0]);
        int status = 0;
        if (n == static_cast<ssize_t>(sizeof child_error)) {
            // The failed child still has to be reaped, or it would remain as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result = std::unexpected(std::string(std::strerror(child_error)));
        } else {
            // Set before the stops are let in, so one that was pending is forwarded at once.
            g_child = pid;
            ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
            pid_t w;
            while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            ::sigprocmask(SIG_BLOCK, &stops, nullptr);
            // From here a stop stays pending until the caller's handlers and mask are restored, so
            // it reaches the caller rather than the finished child.
            g_child = 0;
            // The status is still packed: exit code 3 arrives as 768 and needs WIFEXITED and
            // WEXITSTATUS to decode.
            if (w < 0)
                result = std::unexpected(std::string(std::strerror(errno)));
            else
                result = status;
        }
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
}

}  // namespace process
