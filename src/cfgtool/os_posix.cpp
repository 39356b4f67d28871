// POSIX side of the tool: file replacement, own path, child processes.
#ifndef _WIN32

#include "cfgtool/cfgtool.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace cfgtool {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the rename itself durable; not every file system supports it, so a
// failure here does not undo a completed write.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::expected<void, std::error_code> system_random(std::span<unsigned char> out) {
    randombytes_buf(out.data(), out.size());  // getrandom(2), which does not fail once seeded
    return {};
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path path_from_text(const std::string& text) { return text; }

std::expected<void, WriteError> write_config_atomically(const std::filesystem::path& path,
                                                        std::string_view text) {
    if (path.empty() || !path.has_filename())
        return std::unexpected(WriteError{WriteStage::Create, std::make_error_code(std::errc::is_a_directory)});

    // mkstemp creates the file 0600: the file holds a credential hash.
    std::string tmp = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(WriteError{WriteStage::Create, last_error()});

    const auto fail = [&](bool opened) {
        const auto ec = last_error();
        if (opened) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(WriteError{WriteStage::Write, ec});
    };
    if (!write_all(fd, text) || ::fsync(fd) != 0) return fail(true);
    if (::close(fd) != 0) return fail(false);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(false);
    sync_directory(path.parent_path());
    return {};
}

std::expected<std::filesystem::path, std::error_code> own_executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return exe;
}

std::expected<int, std::error_code> run_and_wait(const std::filesystem::path& program,
                                                 std::span<const std::string> args) {
    std::vector<char*> argv;
    std::string arg0 = program.string();
    argv.push_back(arg0.data());
    std::vector<std::string> copies(args.begin(), args.end());
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return std::unexpected(std::error_code(rc, std::system_category()));
    // The children's chatter is not ours to show; nothing is read from them either.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // glibc reports a failed exec as posix_spawn's own error, so a missing or
    // non-executable daemon surfaces here rather than as a child status of 127.
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return status;
}

}  // namespace cfgtool

#endif  // !_WIN32
