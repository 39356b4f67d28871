#pragma once
// Command line of halvane-vpnd and the choice of service operations it asks for.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vpnd {

struct Options {
    std::optional<std::string> install;
    std::optional<std::string> uninstall;
    std::optional<std::string> start;
    std::optional<std::string> stop;
    std::optional<std::string> restart;
    std::optional<std::string> config;
    std::optional<std::string> wireguard;
    bool foreground = false;
};

// Exit status to end with; the parser has already written its output.
struct ParseExit {
    int status;
};

inline constexpr int kUsageExitStatus = 2;

// args excludes the program name.
std::variant<Options, ParseExit> parse_command_line(const std::vector<std::string>& args);

// The process-wide record, set once by the entry point.
const Options& options();
void set_options(Options opts);

struct ServiceOp {
    enum Kind { Install, Uninstall, Start, Stop } kind;
    std::string target;
};

// The operations the service-management options ask for, in order; the error is the fatal
// message for a forbidden combination. An empty plan means: run the service host.
std::expected<std::vector<ServiceOp>, std::string> plan_service_ops(const Options& opts);

}  // namespace vpnd
