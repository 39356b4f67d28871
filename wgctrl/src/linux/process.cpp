#include "process.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/close_range.h>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wgctrl::linux_ {
namespace {

// Everything the child needs, built before the fork: after it only system calls run.
struct Prepared {
    std::string path;
    std::vector<std::string> argv_store, env_store;
    std::vector<char*> argv, envp;
    bool quiet_stdout = false;
    int stderr_fd = -1;
};

void close_from(int first, int last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    rlimit lim{};
    const int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
    for (int fd = first; fd <= last && fd < top; ++fd) ::close(fd);
}

// In the forked child: hands errno to the parent and ends.
[[noreturn]] void report_and_exit(int report) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only. Reports a failure's errno on `report`.
[[noreturn]] void exec_child(const Prepared& p, pid_t parent, int report) {
    auto fail = [report] { report_and_exit(report); };
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
    // The parent may have died before the line above: then nobody would send the signal.
    if (::getppid() != parent) ::_exit(127);
    if (::setpgid(0, 0) != 0) fail();
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0) fail();
    if (p.quiet_stdout) {
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0 || ::dup2(out, 1) < 0) fail();
    }
    if (p.stderr_fd == 2) {
        if (::fcntl(2, F_SETFD, 0) != 0) fail();
    } else if (p.stderr_fd >= 0 && ::dup2(p.stderr_fd, 2) < 0) {
        fail();
    }
    // The daemon's listening sockets and other descriptors stay with the daemon.
    close_from(3, report - 1);
    close_from(report + 1, ~0U >> 1);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    report_and_exit(report);
}

SpawnResult fork_exec(const Prepared& p) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(p, parent, report[1]);
    const int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {-1, fork_error};
    }
    // Closed by a successful exec (no bytes), or the child's errno.
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {-1, child_error};
    }
    return {pid, 0};
}

// The one thread every child is forked from. It blocks every signal, so none is handled on it
// (nor, between fork and exec, in the child), and it is never destroyed: a child may be started
// while the process winds down.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* const spawner = new Spawner;
        return *spawner;
    }

    SpawnResult run(const Prepared& p) {
        std::packaged_task<SpawnResult()> task([&p] { return fork_exec(p); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread([this] { loop(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    [[noreturn]] void loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty(); });
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<SpawnResult()>> queue_;
};

}  // namespace

SpawnResult spawn(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, bool quiet_stdout, int stderr_fd) {
    Prepared p;
    p.path = path;
    p.quiet_stdout = quiet_stdout;
    p.stderr_fd = stderr_fd;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra_env)
            if (x.compare(0, name.size(), name) == 0) replaced = true;
        if (!replaced) p.env_store.push_back(entry);
    }
    for (const auto& x : extra_env) p.env_store.push_back(x);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);

    p.argv_store.push_back(path);
    for (const auto& a : args) p.argv_store.push_back(a);
    for (auto& a : p.argv_store) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);

    return Spawner::instance().run(p);
}

std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // ECHILD: reaped elsewhere (or SIGCHLD ignored); it is gone either way.
        return 0;
    }
}

std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto s = try_reap(pid)) return s;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void terminate(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    if (try_reap(pid)) return;
    ::kill(pid, SIGTERM);
    if (wait_for(pid, grace)) return;
    ::kill(pid, SIGKILL);
    (void)wait_for(pid, std::chrono::seconds(5));
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

}  // namespace wgctrl::linux_
