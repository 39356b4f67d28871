/*
 * Reads TOML text into a Config and supplies what the text leaves out. parse only checks and
 * copies, leaving optional values absent; fill_defaults then completes the record, and load joins
 * the two with reading the file. Errors travel up as finished message strings, and the first
 * problem found ends the reading. The default WireGuard implementation is worked out separately,
 * because finding it can itself fail and on Linux depends on what can be run.
 */
#include "vpnd/config.hpp"

#include <limits>
#include <sstream>
#include <toml++/toml.h>

#include "common/utf8.hpp"
#include "core/process.hpp"
#include "core/program_search.hpp"

namespace config {
namespace {

using Error = std::unexpected<std::string>;

// Gives the position of a node as a suffix for messages, in the same form parse uses for syntax
// errors.
std::string where(const toml::node& n) {
    std::ostringstream os;
    os << " (at line " << n.source().begin.line << ", column " << n.source().begin.column << ")";
    return os.str();
}

// Reads an optional string member; a present value of another type is an error.
std::expected<std::optional<std::string>, std::string> opt_string(const toml::table& t, std::string_view table,
                                                                  std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    // The value must be a TOML string; a bare number such as listen = 8080 is refused, not turned
    // into text.
    if (auto s = n->value<std::string>(); s && n->is_string()) return *s;
    return Error(std::string("invalid type for `") + std::string(table) + "." + std::string(key) +
                 "`: expected a string" + where(*n));
}

// Absent gives an empty optional, and both bounds are inclusive. For a port, 65535 passes while
// 65536 gives an error naming the value and the range 0..65535.
std::expected<std::optional<std::int64_t>, std::string> opt_integer(const toml::table& t, std::string_view table,
                                                                    std::string_view key, std::int64_t min,
                                                                    std::int64_t max) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (!n->is_integer())
        return Error(std::string("invalid type for `") + std::string(table) + "." + std::string(key) +
                     "`: expected an integer" + where(*n));
    std::int64_t v = n->as_integer()->get();
    if (v < min || v > max)
        return Error(std::string("invalid value for `") + std::string(table) + "." + std::string(key) + "`: " +
                     std::to_string(v) + " is out of range " + std::to_string(min) + ".." + std::to_string(max) +
                     where(*n));
    return v;
}

// Has three outcomes: an error for a value that is no table, a null pointer for an absent key, and
// otherwise a pointer into root, valid only while root lives. Callers therefore test the result
// first and the pointer second.
std::expected<const toml::table*, std::string> opt_table(const toml::table& root, std::string_view key) {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) return Error("invalid type for `" + std::string(key) + "`: expected a table" + where(*n));
    return n->as_table();
}

// Requires the api table with its apikey; wireguard and cnc may be missing. Keys that are not
// looked up here are ignored without a message.
std::expected<Config, std::string> from_table(const toml::table& root) {
    Config cfg;

    auto api = opt_table(root, "api");
    if (!api) return Error(api.error());
    if (!*api) return Error("missing field `api`");
    auto listen = opt_string(**api, "api", "listen");
    if (!listen) return Error(listen.error());
    cfg.api.listen = *listen;
    auto port = opt_integer(**api, "api", "port", 0, 65535);
    if (!port) return Error(port.error());
    // The range check above makes this cast lossless. An absent port leaves the member as Config
    // initialises it.
    if (*port) cfg.api.port = static_cast<std::uint16_t>(**port);
    auto apikey = opt_string(**api, "api", "apikey");
    if (!apikey) return Error(apikey.error());
    // The first star opens the expected, the second the optional, so this catches a missing key
    // after the line above has caught a wrong type.
    if (!*apikey) return Error("missing field `apikey` in table `api`");
    cfg.api.apikey = **apikey;

    auto wg = opt_table(root, "wireguard");
    if (!wg) return Error(wg.error());
    if (*wg) {
        auto userspace = opt_string(**wg, "wireguard", "userspace");
        if (!userspace) return Error(userspace.error());
        cfg.wireguard.userspace = *userspace;
        // Assigned only when the key is present, so fill_defaults can still tell an explicit false
        // from no setting.
        if (const toml::node* n = (*wg)->get("use_kernel")) {
            if (!n->is_boolean())
                return Error("invalid type for `wireguard.use_kernel`: expected a boolean" + where(*n));
            cfg.wireguard.use_kernel = n->as_boolean()->get();
        }
    }

    auto cnc = opt_table(root, "cnc");
    if (!cnc) return Error(cnc.error());
    if (*cnc) {
        CnC c;
        auto url = opt_string(**cnc, "cnc", "cnc_url");
        if (!url) return Error(url.error());
        if (!*url) return Error("missing field `cnc_url` in table `cnc`");
        c.cnc_url = **url;
        // TOML integers are signed 64-bit, so the upper bound excludes nothing; the lower bound
        // refuses negatives, which the cast to unsigned would turn into huge counts.
        auto attempts = opt_integer(**cnc, "cnc", "max_attempts", 0, std::numeric_limits<std::int64_t>::max());
        if (!attempts) return Error(attempts.error());
        if (*attempts) c.max_attempts = static_cast<std::uint64_t>(**attempts);
        cfg.cnc = std::move(c);
    }
    return cfg;
}

}  // namespace

std::expected<Config, std::string> parse(std::string_view text) {
    try {
        toml::table root = toml::parse(text);
        // Config holds its own copies of the strings, so it outlives root, which is destroyed on
        // return.
        return from_table(root);
    } catch (const toml::parse_error& e) {
        std::ostringstream os;
        os << e.description() << " (at line " << e.source().begin.line << ", column " << e.source().begin.column
           << ")";
        return Error(os.str());
    }
}

// Takes the first candidate that works, and records the reason for the start-up log. The last one
// is returned without asking runnable, so the result may name something that cannot be run.
// Passing in the search path and the check lets the choice be made without this process's
// environment.
DefaultUserspace choose_linux_userspace(std::string_view path_var,
                                        const std::function<bool(const std::string&)>& runnable,
                                        std::string beside_executable) {
    if (auto found = process::search_path(path_var, "wireguard-go", runnable))
        return {*found, "wireguard-go found on PATH"};
    const std::string system(kSystemWireguardGo);
    if (runnable(system)) return {system, "the system's wireguard-go; none on PATH"};
    return {std::move(beside_executable), "beside the executable; no wireguard-go on PATH nor " + system};
}

std::expected<DefaultUserspace, std::string> default_userspace() {
    auto exe = process::executable_path();
    if (!exe) return Error("Cannot determine the executable's path: " + exe.error());
    auto dir = process::parent_directory(*exe);
    if (!util::is_valid_utf8(dir)) return Error("The executable's directory is not valid Unicode");
    // The "./" stays in the result: for /opt/vpnd it is /opt/vpnd/./boringtun, which names the
    // same file. Other code compares these paths as text, so the spelling must stay the same
    // between runs.
    std::string beside = dir + process::kPathSeparator + "./boringtun";
#ifdef _WIN32
    return DefaultUserspace{std::move(beside), "beside the executable"};
#else
    return choose_linux_userspace(process::get_env("PATH").value_or(""), process::is_runnable, std::move(beside));
#endif
}

std::expected<std::string, std::string> default_userspace_path() {
    auto chosen = default_userspace();
    if (!chosen) return Error(chosen.error());
    return std::move(chosen->path);
}

void fill_defaults(Config& cfg, const std::string& default_userspace) {
    // Tests presence, not content: an empty string from the file is kept, and run_main refuses it
    // later.
    if (!cfg.wireguard.userspace) cfg.wireguard.userspace = default_userspace;
    if (!cfg.wireguard.use_kernel) cfg.wireguard.use_kernel = true;
}

Config builtin_defaults(const std::string& default_userspace) {
    Config cfg;
    cfg.api.apikey = HALVANE_DEFAULT_APIKEY_HASH;
    fill_defaults(cfg, default_userspace);
    return cfg;
}

std::expected<Config, std::string> load(const std::string& path, bool required) {
    auto text = process::read_file(path);
    // Text that is not valid UTF-8 is treated like an unreadable file: fatal when the file is
    // required, built-in defaults when it is not.
    if (text && !util::is_valid_utf8(*text)) text.reset();
    if (!text) {
        if (required) return Error("Config file not found!");
        auto userspace = default_userspace_path();
        if (!userspace) return Error(userspace.error());
        return builtin_defaults(*userspace);
    }
    auto cfg = parse(*text);
    // A file that was read but does not parse is an error even when it is optional; defaults
    // replace only a file that could not be read.
    if (!cfg) return Error("Invalid config file: " + cfg.error());
    // The default is looked up only when needed, so a configuration that names its implementation
    // cannot fail because the executable's path is unknown.
    if (!cfg->wireguard.userspace) {
        auto userspace = default_userspace_path();
        if (!userspace) return Error(userspace.error());
        fill_defaults(*cfg, *userspace);
    }
    // By now userspace is set on both paths, so the empty argument is never stored; this call only
    // fills use_kernel.
    fill_defaults(*cfg, {});
    return cfg;
}

}  // namespace config
