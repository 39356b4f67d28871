#include "core/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace process {
namespace {

volatile sig_atomic_t g_child = 0;

void forward_signal(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

std::expected<std::string, std::string> executable_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (static_cast<size_t>(n) == buf.size()) return std::unexpected(std::string("path too long"));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::string parent_directory(const std::string& path) {
    auto pos = path.find_last_of(kPathSeparator);
    if (pos == std::string::npos) return ".";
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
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

std::expected<int, std::string> spawn_and_wait(const std::string& path, const std::vector<std::string>& args,
                                               const std::vector<EnvVar>& extra_env) {
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        bool replaced = false;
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
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    struct sigaction sa {}, old_int {}, old_term {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data());
    std::expected<int, std::string> result;
    if (rc != 0) {
        result = std::unexpected(std::string(std::strerror(rc)));
    } else {
        g_child = pid;
        int status = 0;
        pid_t w;
        while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        g_child = 0;
        if (w < 0)
            result = std::unexpected(std::string(std::strerror(errno)));
        else
            result = status;
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    return result;
}

}  // namespace process
