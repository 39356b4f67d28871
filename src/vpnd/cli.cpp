/*
 * Turns the argument list into an Options record or an exit status, and turns that record into an
 * ordered list of service operations. parse_command_line touches no global state; the entry point
 * stores its result with set_options, after which the rest of the program reads it through
 * options(). plan_service_ops works only on the record it is given and carries nothing out, so a
 * forbidden combination is refused before any service is touched.
 */
#include "vpnd/cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <mutex>

#include "core/version.hpp"

namespace vpnd {
namespace {

// Guards g_options so that only the first set_options takes effect; later calls are ignored.
// Before that call options() gives a record with everything absent.
std::once_flag g_options_once;
Options g_options;

// Registers one text option that may be given at most once. CLI11 writes the value to storage
// during the parse, while the pair in bound remembers which optional to fill afterwards. Both
// storage and out are held by address and must outlive the parse.
void add_text(CLI::App& app, const char* flags, const char* value_name, const char* what,
              std::optional<std::string>& out, std::vector<std::pair<CLI::Option*, std::optional<std::string>*>>& bound,
              std::string& storage) {
    auto* opt = app.add_option(flags, storage, what)->type_name(std::string("<") + value_name + ">")
                    ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    bound.emplace_back(opt, &out);
}

}  // namespace

std::variant<Options, ParseExit> parse_command_line(const std::vector<std::string>& args) {
    CLI::App app{"", std::string(core::kProgramName)};
    // The program name and the version, as the configuration tool prints them.
    app.set_version_flag("-V,--version", std::string(core::kProgramName) + " " + std::string(core::kVersion),
                         "Print the version and exit");
    Options opts;
    std::vector<std::pair<CLI::Option*, std::optional<std::string>*>> bound;
    // One slot for each add_text call below, indexed 0 to 6. Another text option needs a larger
    // array and an index of its own, or two options would share a value.
    std::string store[7];
    app.set_help_flag("-h,--help", "Print this help and exit");
    add_text(app, "-i,--install", "target",
             "Install the daemon as a service of this service manager (winsvc: Windows only)", opts.install, bound,
             store[0]);
    add_text(app, "-u,--uninstall", "target", "Remove the daemon's service (winsvc)", opts.uninstall, bound,
             store[1]);
    add_text(app, "--start", "target", "Start the installed service (winsvc)", opts.start, bound, store[2]);
    add_text(app, "--stop", "target", "Stop the running service (winsvc)", opts.stop, bound, store[3]);
    add_text(app, "--restart", "target", "Stop, then start the service (winsvc)", opts.restart, bound, store[4]);
    add_text(app, "-c,--config", "CONFIG",
             "Configuration file to read (default: ./halvane-vpnd.toml if present, else built-in settings)",
             opts.config, bound, store[5]);
    app.add_flag("--foreground", opts.foreground,
                 "Run the daemon in this process, not as a service; the way to run it on Linux")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    add_text(app, "--wireguard", "wireguard userspace daemon",
             "Path of the userspace WireGuard implementation, e.g. /usr/bin/wireguard-go "
             "(overrides wireguard.userspace of the configuration)",
             opts.wireguard, bound, store[6]);
    app.footer(
        "Unless WG_USERSPACE_IMPLEMENTATION already names that implementation, the daemon starts a copy of\n"
        "itself with it set and waits for it. Example: halvane-vpnd --foreground --config halvane-vpnd.toml");

    // CLI11 wants the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // CLI11 reports help and version requests as exceptions too, derived from ParseError, so the
    // general handler must stay last or those requests would end with the usage status. In each
    // handler app.exit prints the text.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return ParseExit{0};
    } catch (const CLI::CallForAllHelp& e) {
        app.exit(e);
        return ParseExit{0};
    } catch (const CLI::CallForVersion& e) {
        app.exit(e);
        return ParseExit{0};
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return ParseExit{kUsageExitStatus};
    }
    // Only options that were really given are copied, which keeps an absent option apart from an
    // empty value. Without -c, config stays absent and the daemon later tries its default path.
    for (auto& [opt, out] : bound)
        if (opt->count() > 0) *out = opt->as<std::string>();
    return opts;
}

const Options& options() { return g_options; }

void set_options(Options opts) {
    std::call_once(g_options_once, [&] { g_options = std::move(opts); });
}

std::expected<std::vector<ServiceOp>, std::string> plan_service_ops(const Options& o) {
    const bool I = o.install.has_value(), U = o.uninstall.has_value(), S = o.start.has_value(),
               T = o.stop.has_value(), R = o.restart.has_value();
    using V = std::vector<ServiceOp>;
    // Each bool counts as 0 or 1, so this is the number of different service options given.
    const int given = I + U + S + T + R;
    if (given == 0) return V{};
    if (given == 1) {
        if (I) return V{{ServiceOp::Install, *o.install}};
        if (U) return V{{ServiceOp::Uninstall, *o.uninstall}};
        if (S) return V{{ServiceOp::Start, *o.start}};
        if (T) return V{{ServiceOp::Stop, *o.stop}};
        // A restart is planned as two operations on the same target, the stop first.
        return V{{ServiceOp::Stop, *o.restart}, {ServiceOp::Start, *o.restart}};
    }
    // Of all combinations only two pairs are allowed, each in its one workable order: install
    // before start, stop before uninstall. Each step keeps the target of its own option. Install
    // with stop also counts 2 but matches neither pair, and falls through to the error, as do
    // three or more.
    if (given == 2 && I && S) return V{{ServiceOp::Install, *o.install}, {ServiceOp::Start, *o.start}};
    if (given == 2 && U && T) return V{{ServiceOp::Stop, *o.stop}, {ServiceOp::Uninstall, *o.uninstall}};
    return std::unexpected(std::string("Cannot do those things at the same time!"));
}

}  // namespace vpnd
