/*
 * Drives the program from command line to exit, normally in two processes. The first settles which
 * WireGuard implementation to use and, unless the environment already names it, starts a copy of
 * itself with the variable set and waits. The copy repeats the same steps, finds the variable
 * matching and goes on to serve in the foreground, serve under the service manager, or carry out
 * service operations. run_daemon is the serving part shared by the first two, and loads the
 * configuration again for itself.
 */
#include "vpnd/daemon.hpp"

#include <cstdlib>
#include <iostream>
#include <spdlog/spdlog.h>

#include "api/server.hpp"
#include "api/stages.hpp"
#include "common/utf8.hpp"
#include "svc/service.hpp"
#include "vpnd/cli.hpp"
#include "vpnd/config.hpp"
#include "core/fatal.hpp"
#include "core/process.hpp"

namespace vpnd {
namespace {

constexpr const char* kUserspaceVar = "WG_USERSPACE_IMPLEMENTATION";

config::Config load_config() {
    const Options& o = options();
    // A file named with --config must be readable; the default path may be missing, and then the
    // built-in settings apply.
    auto cfg = o.config ? config::load(*o.config, true) : config::load(std::string(config::kDefaultPath), false);
    if (!cfg) core::fatal(cfg.error());
    return std::move(*cfg);
}

[[noreturn]] void relaunch(const std::string& userspace, int argc, char** argv) {
    // std::endl flushes, so this line comes out before anything the copy prints.
    std::cout << "Launching with " << userspace << std::endl;
    auto exe = process::executable_path();
    if (!exe) core::fatal("Failed to re-launch daemon!: " + exe.error());
    // Leaves out the program name and keeps the rest, so the copy parses the same options and
    // reaches the same choice.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto status = process::spawn_and_wait(*exe, args,
                                          {{kUserspaceVar, userspace},
                                           {"WG_QUICK_USERSPACE_IMPLEMENTATION", userspace},
                                           {"WG_SUDO", "1"}});
    if (!status) core::fatal("Failed to re-launch daemon!: " + status.error());
    std::exit(0);
}

// Which implementation serves, and why: a wrong guess otherwise shows only when an interface
// cannot be created. Windows drives its driver instead and leaves the path unused.
void log_userspace_choice([[maybe_unused]] const config::Config& cfg) {
#ifndef _WIN32
    const Options& o = options();
    const std::string path = o.wireguard ? *o.wireguard : cfg.wireguard.userspace.value_or("");
    std::string origin = "from the configuration's wireguard.userspace";
    if (o.wireguard) {
        origin = "given with --wireguard";
    } else if (auto chosen = config::default_userspace(); chosen && chosen->path == path) {
        origin = "default: " + chosen->origin;
    }
    if (process::is_runnable(path))
        spdlog::info("Userspace WireGuard implementation: {} ({})", path, origin);
    else
        spdlog::warn("Userspace WireGuard implementation: {} ({}) cannot be run: creating interfaces will fail",
                     path, origin);
#endif
}

// Runs the steps strictly in plan order. On Windows a failed step ends the process, so a restart
// whose stop fails never reaches its start.
void run_service_ops(const std::vector<ServiceOp>& ops, const Options& o) {
    for (const auto& op : ops) {
        switch (op.kind) {
            case ServiceOp::Install: svc::svcman::install(op.target, o.config); break;
            case ServiceOp::Uninstall: svc::svcman::uninstall(op.target); break;
            case ServiceOp::Start: svc::svcman::start(op.target); break;
            case ServiceOp::Stop: svc::svcman::stop(op.target); break;
        }
    }
}

}  // namespace

void run_daemon(core::ShutdownReceiver receiver) {
    config::Config cfg = load_config();
    log_userspace_choice(cfg);
    // The settings must be taken before cfg is moved into the server below.
    auto settings = api::ApiServer::settings_from(cfg);
    if (!settings) core::fatal(settings.error());
    // An optional lets construction happen inside the try block while the runtime lives on after
    // it.
    std::optional<api::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        core::fatal(std::string("Failed to build the runtime: ") + e.what());
    }
    {
        // The inner scope destroys the server before the runtime it refers to. Stages are added
        // before start, and the runtime is shut down only once wait has returned.
        api::ApiServer server(*runtime, std::move(cfg), *settings, api::platform_backends(), receiver);
        api::add_standard_stages(server);
        if (auto started = server.start(); !started) core::fatal(started.error());
        server.wait();
        runtime->shutdown();
    }
}

int run_main(int argc, char** argv) {
    spdlog::set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
    spdlog::set_level(spdlog::level::info);

    auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
    // Must come before load_config, which reads the options through the process-wide record.
    set_options(std::move(std::get<Options>(parsed)));
    const Options& o = options();

    config::Config cfg = load_config();
    // The command line wins over the configuration, which load has already completed with a
    // default. Only an explicitly empty value can therefore reach the check below.
    const std::string userspace = o.wireguard ? *o.wireguard : cfg.wireguard.userspace.value_or("");
    if (userspace.empty()) core::fatal("Wireguard path is not supplied!");

    const auto env = process::get_env(kUserspaceVar);
    // This comparison ends the relaunching. With the variable unset and /usr/bin/wireguard-go
    // chosen, the first process starts a copy; there the variable equals the choice and execution
    // goes on. A variable naming another path also causes a relaunch.
    if (!env || !util::is_valid_utf8(*env) || userspace != *env) relaunch(userspace, argc, argv);

    // Decided before the service options are looked at, so --foreground together with --install
    // serves and installs nothing.
    if (o.foreground) {
        std::cout << "Foreground mode requested. Skipping all service stuff." << std::endl;
        run_daemon(nullptr);
        return 0;
    }
    auto plan = plan_service_ops(o);
    if (!plan) core::fatal(plan.error());
    // No service option was given, so the process tries to serve under the service manager; the
    // call returns false if the dispatcher cannot be reached.
    if (plan->empty()) {
        if (svc::run_service_host([](core::ShutdownReceiver rx) { run_daemon(std::move(rx)); })) return 0;
        std::cerr << "Error: ()" << std::endl;
        if (auto hint = svc::no_service_manager_hint(); !hint.empty()) std::cerr << hint << std::endl;
        return 1;
    }
    run_service_ops(*plan, o);
    return 0;
}

}  // namespace vpnd
