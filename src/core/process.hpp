#pragma once
// Small process and file-system facilities the start-up needs.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace process {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

std::expected<std::string, std::string> executable_path();
// Everything before the last separator ("/a/b/c" -> "/a/b").
std::string parent_directory(const std::string& path);
// A regular file this process may execute.
bool is_runnable(const std::string& path);
// Whole content of a readable regular file; nothing for missing files, directories, read errors.
std::optional<std::string> read_file(const std::string& path);

// The command line as the system gave it, program name first. On Windows it comes from the
// wide command line (WTF-8 encoded), not from the ANSI argv.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable's value (WTF-8 on Windows); nothing when it is unset.
std::optional<std::string> get_env(const std::string& name);

struct EnvVar {
    std::string name;
    std::string value;
};

// Starts `path` with `args` (argv[0] excluded) and the current environment plus `extra_env`,
// waits for it and returns its wait status. SIGINT and SIGTERM received meanwhile are passed on
// to the child so it can stop cleanly. On Linux the child is also stopped (SIGTERM) when this
// process dies in any other way, SIGKILL included.
std::expected<int, std::string> spawn_and_wait(const std::string& path, const std::vector<std::string>& args,
                                               const std::vector<EnvVar>& extra_env);

}  // namespace process
