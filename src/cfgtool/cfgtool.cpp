/*
 * Turns the command line into a configuration file and, on request, a reinstalled service.
 * run_tool drives it all: it parses the options, has hash_token derive the apikey, passes that
 * through render_config and writes the text to disk. Only then does it run the daemon executable,
 * once to uninstall and once to install and start, because the second run is given the path of the
 * new file. The first step that fails ends the run through fatal, so later steps never act on a
 * missing result.
 */
#include "cfgtool/cfgtool.hpp"

#include <CLI/CLI.hpp>
#include <sodium.h>

#include <array>
#include <charconv>
#include <iostream>
#include <vector>

namespace cfgtool {
namespace {

// Hash parameters the daemon's verifier expects.
constexpr unsigned long long kOpsLimit = 3;
// Counted in KiB, as the m= field of the hash string is; crypto_pwhash takes bytes, hence the
// factor of 1024 at the call.
constexpr std::size_t kMemKiB = 4096;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kSaltBytes = crypto_pwhash_SALTBYTES;
static_assert(kSaltBytes == 16);

// Fatal errors share the daemon's exit status for them.
constexpr int kExitFatal = 101;
constexpr int kExitUsage = 2;

// The encoded length includes a terminating NUL, which is cut off again. The 16-byte salt takes 23
// bytes and ends as 22 characters; the 32-byte hash ends as 43.
std::string b64_unpadded(const unsigned char* data, std::size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(out.size() - 1);  // terminating NUL
    return out;
}

// Decimal 0..65535 only: no sign, no hex or octal forms, no blanks.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // The 16-bit type makes from_chars report 65536 as out of range. A sign or blank in front
    // matches nothing, and in "80x" parsing stops before the end, so all of these are refused.
    // Leading zeros pass: "0080" is 80.
    std::uint16_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

int fatal(std::ostream& err, std::string_view what, const std::error_code& ec) {
    err << what << ": " << ec.message() << '\n';
    return kExitFatal;
}

}  // namespace

std::expected<std::string, std::error_code> hash_token(std::string_view token) {
    // A repeated call returns 1, which is fine; only a negative value is a failure.
    if (sodium_init() < 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // Drawn anew on each call, so hashing the same token twice gives two different strings.
    std::array<unsigned char, kSaltBytes> salt{};
    std::array<unsigned char, kHashBytes> hash{};
    if (auto drawn = system_random(salt); !drawn) return std::unexpected(drawn.error());
    // A nonzero result is reported as lack of memory, the usual reason for this function to fail.
    if (crypto_pwhash(hash.data(), hash.size(), token.data(), token.size(), salt.data(), kOpsLimit,
                      kMemKiB * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    // The parameters are written into the string so a verifier can repeat the computation. The
    // length is fixed: 30 characters up to the salt, 22 of salt, a "$" and 43 of hash make 96.
    std::string phc = "$argon2id$v=19$m=" + std::to_string(kMemKiB) + ",t=" +
                      std::to_string(kOpsLimit) + ",p=1$" + b64_unpadded(salt.data(), salt.size()) +
                      "$" + b64_unpadded(hash.data(), hash.size());
    sodium_memzero(hash.data(), hash.size());
    return phc;
}

std::string toml_basic_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative, pass
        // the test for control characters and index kHex out of range.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Without a port no line is written for it, which leaves the choice to whoever reads the file. The
// apikey goes in as a quoted, escaped string.
std::string render_config(std::optional<std::uint16_t> port, std::string_view apikey) {
    std::string out = "[api]\nlisten = \"127.0.0.1\"\n";
    if (port) out += "port = " + std::to_string(*port) + "\n";
    out += "apikey = " + toml_basic_string(apikey) + "\n";
    return out;
}

std::string_view daemon_file_name() {
#ifdef _WIN32
    return "halvane-vpnd.exe";
#else
    return "halvane-vpnd";
#endif
}

std::expected<std::filesystem::path, std::error_code> default_daemon_path() {
    auto exe = own_executable_path();
    if (!exe) return std::unexpected(exe.error());
    // Only builds the path. Whether a file exists there is not checked here.
    return exe->parent_path() / daemon_file_name();
}

int run_tool(int argc, const char* const* argv, const ToolEnv& env) {
    std::ostream& out = env.out ? *env.out : std::cout;
    std::ostream& err = env.err ? *env.err : std::cerr;

    CLI::App app{"", std::string(kProgramName)};
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion),
                         "Print version information");

    std::string config;
    std::string token;
    // Kept as text so that parse_port, not CLI11's own number conversion, decides which forms are
    // accepted.
    std::string port_text;
    std::string reload;
    app.add_option("-c,--config", config, "Configuration file to write (replaced if it exists); give it to halvane-vpnd --config")
        ->required()
        ->type_name("CONFIG");
    auto* token_opt = app.add_option("-t,--token", token, "API token clients will send; only its Argon2id hash is written (default: the build's token)")->type_name("password");
    auto* port_opt =
        app.add_option("-p,--port", port_text, "Port the daemon's API listens on, 0 to 65535 (default: 29539)")
            ->type_name("PORT")
            ->check(CLI::Validator(
                [](std::string& v) -> std::string {
                    // An empty string tells CLI11 that the value is valid; any other text is the
                    // error message.
                    return parse_port(v) ? std::string{}
                                         : "Value " + v + " is not a port number (0 to 65535)";
                },
                ""));
    auto* reload_opt = app.add_option("-r,--reload", reload, "Reinstall and start the daemon's service with this service manager (winsvc: Windows only)")
        ->type_name("method");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as exceptions, with the success code, and exit
        // prints them to out. CLI11's various error codes are all reduced to kExitUsage.
        const int code = app.exit(e, out, err);
        return code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : kExitUsage;
    }

    std::optional<std::uint16_t> port;
    // The validator has already accepted this text, so nullopt here can only mean that the option
    // was absent.
    if (port_opt->count() > 0) port = parse_port(port_text);

    // Tests whether the option was given, not whether its text is empty, so an explicit empty
    // token is not replaced by the default.
    auto apikey = hash_token(token_opt->count() > 0 ? std::string_view(token) : kDefaultToken);
    if (!apikey) return fatal(err, "Failed to hash token!", apikey.error());

    // Done before the service is touched, so a failed write leaves the installed service alone.
    if (auto written = write_config_atomically(path_from_text(config), render_config(port, *apikey)); !written) {
        const auto& e = written.error();
        return fatal(err,
                     e.stage == WriteStage::Create ? "Failed to create config file!"
                                                   : "Failed to write to config file!",
                     e.code);
    }

    if (reload_opt->count() > 0) {
        auto daemon = env.daemon_path();
        if (!daemon) return fatal(err, "Failed to locate the daemon executable!", daemon.error());
        // Child exit statuses are deliberately ignored: uninstalling a service that
        // is not installed fails, and the install step must still run.
        const std::vector<std::string> uninstall{"--uninstall", reload};
        if (auto r = run_and_wait(*daemon, uninstall); !r)
            return fatal(err, "Failed to uninstall daemon!", r.error());
        const std::vector<std::string> install{"--config", config, "--install", reload,
                                               "--start", reload};
        if (auto r = run_and_wait(*daemon, install); !r)
            return fatal(err, "Failed to reload daemon!", r.error());
    }
    // After a reload this means both child processes ran, not that they succeeded.
    return 0;
}

}  // namespace cfgtool
