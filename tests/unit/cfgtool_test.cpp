/*
 * Runs the configuration tool inside the test process and checks the file it writes, its messages,
 * its exit status and the daemon commands it issues. Most tests use a fixture that makes a scratch
 * directory, passes arguments to run_tool and supplies the daemon path and both output streams.
 * The stored hash changes from run to run, so it is judged by feeding it to the API's token
 * verifier, while the text around it is compared exactly. Reload tests put a shell script at the
 * daemon path and read its log to see which calls came, and in what order.
 */
#include "api/tokenauth.hpp"
#include "cfgtool/cfgtool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so it shows up as a failed comparison in the
// caller and not as an error here.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the file
// is complete on return.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Text that does not parse as a PHC string counts as a rejection too, so a false result alone does
// not prove that the token was compared. Tests that expect false therefore also expect true for
// the right token on the same hash.
bool accepts(const std::string& apikey, std::string_view token) {
    const auto phc = api::tokenauth::parse_phc(apikey);
    return phc && api::tokenauth::verify_key(*phc, token);
}

// The apikey as a TOML reader sees it, which also proves the file is valid TOML.
std::string apikey_of(const fs::path& config) {
    // A missing table, a missing key and a value that is not a string all come back as an empty
    // string.
    const auto table = toml::parse_file(config.string());
    return table["api"]["apikey"].value_or(std::string{});
}

struct ToolRun {
    int rc;
    std::string out;
    std::string err;
};

// The config, daemon and log paths are only names at first. Nothing exists there until a test or
// the tool creates it, so a directory listing shows exactly what a run left behind.
class CfgTool : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "cfgtool-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and dir_ may be
        // copied from it only after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        config_ = dir_ / "halvane-vpnd.toml";
        daemon_ = dir_ / "halvane-vpnd";
        log_ = dir_ / "daemon.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    ToolRun run(std::vector<std::string> args) {
        args.insert(args.begin(), "halvane-cfgtool");
        std::vector<const char*> argv;
        // These pointers refer to the strings in args, which must stay unchanged until run_tool
        // returns. The program name is therefore inserted before the loop.
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream out, err;
        cfgtool::ToolEnv env;
        // The tool asks for the daemon's location through this callback, so a reload in a test
        // reaches the scratch path and not an installed daemon.
        env.daemon_path = [this] { return std::expected<fs::path, std::error_code>(daemon_); };
        env.out = &out;
        env.err = &err;
        const int rc = cfgtool::run_tool(static_cast<int>(argv.size()), argv.data(), env);
        return {rc, out.str(), err.str()};
    }

    // A stand-in daemon that records each invocation (arguments, then where its
    // stdout points) and fails, since the tool must ignore child statuses.
    void install_fake_daemon(const std::string& extra = "") {
        // The script appends, so several calls build one transcript: each argument on its own
        // line, the target of stdout, then a -- separator. Inside $(...) the $$ is still the
        // script's own pid, so readlink sees the script's stdout and not the pipe of the
        // substitution. The extra text runs after the logging and before the exit, and must end
        // with a newline.
        write_file(daemon_, "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" >> '" + log_.string() + "'\n"
                            "out=$(readlink /proc/$$/fd/1); echo \"$out\" >> '" + log_.string() + "'\n"
                            "echo '--' >> '" + log_.string() + "'\n"
                            "echo noise; echo noise >&2\n" + extra +
                            "exit 3\n");
        // A newly written file has no execute bit, and the script cannot be started without it.
        fs::permissions(daemon_, fs::perms::owner_all);
    }

    std::vector<std::string> entries_in_dir() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        // directory_iterator promises no order, so the names are sorted before tests compare them
        // with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_, config_, daemon_, log_;
};

TEST(HashToken, WritesTheAgreedPhcForm) {
    const auto hash = cfgtool::hash_token("tok");
    ASSERT_TRUE(hash);
    // The length follows from the parts: 30 characters of prefix, 22 for a 16-byte salt in
    // unpadded base64, one $ and 43 for a 32-byte hash, which makes 96.
    EXPECT_EQ(hash->size(), 96u);
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=4096,t=3,p=1$")) << *hash;
    const auto phc = api::tokenauth::parse_phc(*hash);
    ASSERT_TRUE(phc);
    EXPECT_EQ(phc->salt.size(), 16u);
    EXPECT_EQ(phc->hash.size(), 32u);
    EXPECT_TRUE(accepts(*hash, "tok"));
    EXPECT_FALSE(accepts(*hash, "tok2"));
    EXPECT_FALSE(accepts(*hash, ""));
}

TEST(TomlBasicString, EscapesWhatTomlRequires) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain $argon2id+/=", R"("plain $argon2id+/=")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("x\x01y\x7Fz", 5), R"("x\u0001y\u007Fz")"},
        {"h\xC3\xA9", "\"h\xC3\xA9\""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(cfgtool::toml_basic_string(in), want);
        // And a TOML reader gives back exactly the input.
        const auto doc = toml::parse("k = " + want);
        // The fallback text differs from every input, so a failed lookup cannot pass for the
        // empty-string case.
        EXPECT_EQ(doc["k"].value_or(std::string{"<missing>"}), in);
    }
}

TEST_F(CfgTool, OnlyConfigWritesListenAndApikeyForTheDefaultToken) {
    const auto r = run({"--config", config_.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto apikey = apikey_of(config_);
    // The expected text is built around the hash just read, since that part cannot be known
    // beforehand. The rest is fixed, which also shows that no port line appears when no port was
    // given.
    EXPECT_EQ(read_file(config_), "[api]\nlisten = \"127.0.0.1\"\napikey = \"" + apikey + "\"\n");
    EXPECT_TRUE(accepts(apikey, HALVANE_DEFAULT_TOKEN));
    EXPECT_FALSE(accepts(apikey, "other"));
}

TEST_F(CfgTool, PortLineSitsBetweenListenAndApikey) {
    const auto r = run({"-c", config_.string(), "-p", "8080", "-t", "s3cret"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto apikey = apikey_of(config_);
    EXPECT_EQ(read_file(config_),
              "[api]\nlisten = \"127.0.0.1\"\nport = 8080\napikey = \"" + apikey + "\"\n");
    EXPECT_TRUE(accepts(apikey, "s3cret"));
    // A token given on the command line replaces the default one and does not work alongside it.
    EXPECT_FALSE(accepts(apikey, HALVANE_DEFAULT_TOKEN));
}

TEST_F(CfgTool, PortBoundsAreAccepted) {
    for (const char* port : {"0", "65535"}) {
        ASSERT_EQ(run({"-c", config_.string(), "--port", port}).rc, 0);
        // The newlines on both sides force a whole-line match, so a longer number that merely
        // starts with 0 would not satisfy the first case.
        EXPECT_NE(read_file(config_).find(std::string("\nport = ") + port + "\n"), std::string::npos);
    }
}

TEST_F(CfgTool, TwoRunsWriteDifferentHashesForTheSameToken) {
    ASSERT_EQ(run({"-c", config_.string(), "-t", "same"}).rc, 0);
    const auto first = apikey_of(config_);
    ASSERT_EQ(run({"-c", config_.string(), "-t", "same"}).rc, 0);
    const auto second = apikey_of(config_);
    // Equal hashes would mean that the salt was reused. Both still verify, because each PHC string
    // carries its own salt.
    EXPECT_NE(first, second);
    EXPECT_TRUE(accepts(first, "same"));
    EXPECT_TRUE(accepts(second, "same"));
}

TEST_F(CfgTool, CommandLineErrorsExitTwoAndWriteNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-p", "70000"},     {"-p", "abc"},      {"-p", "-1"},  {"-p", "0x10"},
        {"-p", ""},          {"-p", " 80"},      {"-p", "65536"}, {"--bogus"},
        {"-p"},              {"extra-positional"},
    };
    for (auto args : cases) {
        // --config goes in front so that the bad argument is the only error and stays last, where
        // args.back() finds it for the failure message.
        args.insert(args.begin(), {"--config", config_.string()});
        const auto r = run(args);
        EXPECT_EQ(r.rc, 2) << args.back();
        EXPECT_NE(r.err, "") << args.back();
        EXPECT_FALSE(fs::exists(config_)) << args.back();
    }
    const auto missing = run({"-t", "x"});
    EXPECT_EQ(missing.rc, 2);
    EXPECT_NE(missing.err.find("--config"), std::string::npos) << missing.err;
    // The listing covers all the runs above and would also reveal a temporary file under another
    // name.
    EXPECT_EQ(entries_in_dir(), std::vector<std::string>{});
}

TEST_F(CfgTool, HelpAndVersionExitZero) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_NE(help.out.find("halvane-vpnd"), std::string::npos);
    // The usage line names halvane-vpnd although run passes halvane-cfgtool as argv[0], so the
    // name is not taken from the arguments.
    EXPECT_TRUE(help.out.starts_with("Usage: halvane-vpnd [OPTIONS]")) << help.out;
    // Each option's line says what it does.
    for (const char* line : {"-h,--help                   Print help information",
                             "-c,--config CONFIG REQUIRED Configuration file to write (replaced if it exists)",
                             "-t,--token password         API token clients will send; only its Argon2id hash",
                             "-p,--port PORT              Port the daemon's API listens on, 0 to 65535",
                             "-r,--reload method          Reinstall and start the daemon's service with this service"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\nin:\n" << help.out;
    const auto version = run({"-V"});
    EXPECT_EQ(version.rc, 0);
    EXPECT_EQ(version.out, "halvane-vpnd 0.8.17\n");
}

TEST_F(CfgTool, ReplacesAnExistingFileWholly) {
    // The old file is far longer than the new one and holds another table, so leftover bytes or
    // merged content would show.
    write_file(config_, std::string(4096, '#') + "\n[cnc]\ncnc_url = \"x\"\n");
    ::chmod(config_.c_str(), 0644);
    ASSERT_EQ(run({"-c", config_.string(), "-t", "new"}).rc, 0);
    const auto text = read_file(config_);
    EXPECT_TRUE(text.starts_with("[api]\n")) << text;
    EXPECT_EQ(text.find("cnc"), std::string::npos);
    EXPECT_TRUE(accepts(apikey_of(config_), "new"));
    // The credential hash is for the owner only, and no temporary file is left.
    struct stat st{};
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    // The replaced file had mode 0644, so 0600 shows that the old mode is not carried over. The
    // mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in_dir(), std::vector<std::string>{"halvane-vpnd.toml"});
}

TEST_F(CfgTool, MissingDirectoryFailsBeforeAnythingElse) {
    // The script is in place and executable, so a missing log means that the tool stopped before
    // the reload.
    install_fake_daemon();
    const auto r = run({"-c", (dir_ / "absent" / "cfg.toml").string(), "-r", "winsvc"});
    EXPECT_NE(r.rc, 0);
    EXPECT_TRUE(r.err.starts_with("Failed to create config file!: ")) << r.err;
    EXPECT_FALSE(fs::exists(log_)) << "daemon must not run";
}

TEST_F(CfgTool, UnreplaceableTargetIsAWriteFailureAndLeavesNoTemporary) {
    fs::create_directory(config_);  // rename cannot put a file over a directory
    const auto r = run({"-c", config_.string()});
    EXPECT_NE(r.rc, 0);
    // The directory itself is usable here, so the message is the one for writing and not the one
    // for creating.
    EXPECT_TRUE(r.err.starts_with("Failed to write to config file!: ")) << r.err;
    EXPECT_EQ(entries_in_dir(), std::vector<std::string>{"halvane-vpnd.toml"});
    EXPECT_TRUE(fs::is_directory(config_));
}

TEST_F(CfgTool, ReloadRunsUninstallThenInstallAndStartIgnoringStatus) {
    install_fake_daemon();
    // A relative config path is handed to the daemon unchanged.
    const auto previous = fs::current_path();
    fs::current_path(dir_);
    const auto r = run({"-c", "./cfg.toml", "-r", "winsvc", "-t", "x"});
    // The working directory belongs to the whole process. It is restored before the checks, so a
    // failing one cannot leave later tests in a directory that is about to be removed.
    fs::current_path(previous);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(accepts(apikey_of(dir_ / "cfg.toml"), "x"));
    // The second call happens although the first exited with 3. Install and start share that call,
    // and only it carries the config path. The /dev/null lines show where the child's stdout went.
    EXPECT_EQ(read_file(log_), "--uninstall\nwinsvc\n/dev/null\n--\n"
                               "--config\n./cfg.toml\n--install\nwinsvc\n--start\nwinsvc\n"
                               "/dev/null\n--\n");
}

// A daemon that runs and fails is ignored, but one that cannot be started at all ends the run with
// an error.
TEST_F(CfgTool, UnstartableDaemonIsFatalAfterTheConfigIsWritten) {
    struct Case {
        const char* why;
        bool present;
    };
    for (const Case c : {Case{"missing", false}, Case{"not executable", true}}) {
        if (c.present) {
            write_file(daemon_, "#!/bin/sh\n");
            fs::permissions(daemon_, fs::perms::owner_read | fs::perms::owner_write);
        }
        const auto r = run({"-c", config_.string(), "-r", "winsvc", "-t", "x"});
        EXPECT_NE(r.rc, 0) << c.why;
        EXPECT_TRUE(r.err.starts_with("Failed to uninstall daemon!: ")) << c.why << ": " << r.err;
        EXPECT_TRUE(accepts(apikey_of(config_), "x")) << c.why;
        // Removed so that the next pass can find a config only if its own run wrote it.
        fs::remove(config_);
    }
}

TEST_F(CfgTool, DaemonVanishingBeforeTheSecondStepFailsTheReload) {
    // The script logs the first call and then deletes itself, so the uninstall step starts
    // normally and the next start finds no file.
    install_fake_daemon("rm -f -- \"$0\"\n");
    const auto r = run({"-c", config_.string(), "-r", "winsvc"});
    EXPECT_NE(r.rc, 0);
    EXPECT_TRUE(r.err.starts_with("Failed to reload daemon!: ")) << r.err;
    EXPECT_EQ(read_file(log_), "--uninstall\nwinsvc\n/dev/null\n--\n");
}

TEST_F(CfgTool, UnknownOwnPathIsFatal) {
    std::ostringstream out, err;
    cfgtool::ToolEnv env;
    env.daemon_path = [] {
        return std::expected<fs::path, std::error_code>(
            std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
    };
    env.out = &out;
    env.err = &err;
    const std::string cfg = config_.string();
    const char* argv[] = {"halvane-cfgtool", "-c", cfg.c_str(), "-r", "winsvc"};
    // Called directly because the fixture's run always supplies a valid path. The count must match
    // the five entries of argv.
    EXPECT_NE(cfgtool::run_tool(5, argv, env), 0);
    EXPECT_NE(err.str(), "");
    // The config is written before the daemon path matters, so it remains even though the reload
    // fails.
    EXPECT_TRUE(fs::exists(config_));
}

TEST(DaemonPath, SitsBesideTheRunningExecutable) {
    const auto exe = cfgtool::own_executable_path();
    const auto daemon = cfgtool::default_daemon_path();
    ASSERT_TRUE(exe && daemon);
    // Compares the files themselves and not the path texts, so a different spelling of the same
    // executable still passes.
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
    EXPECT_EQ(*daemon, exe->parent_path() / "halvane-vpnd");
}

}  // namespace
