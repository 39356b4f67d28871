/*
 * Checks how the daemon's TOML configuration is parsed, loaded and completed with defaults.
 * Parsing works on text and leaves absent settings absent. Loading reads a file, treats an
 * unreadable one according to whether it was required, and fills in the wireguard defaults. One
 * default is a program looked up on PATH, so a global environment sets PATH before the tests run,
 * and a fixture gives each file test its own directory. The lookup order is tested separately,
 * with a made-up PATH and a predicate in place of the file system.
 */
#include "vpnd/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/process.hpp"

namespace {

namespace fs = std::filesystem;

// Only stored and compared as text in these tests. No token is checked against it.
const char* kHash = "$argon2id$v=19$m=8,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$hbJ1ohlLKVU4J4P1p07fhg";

// The least that parse accepts. It ends with a newline, so tests can append further tables
// directly.
std::string api_only() { return std::string("[api]\napikey = \"") + kHash + "\"\n"; }

// The whole program runs with PATH naming one directory that holds a runnable wireguard-go, so
// the default does not depend on what this machine has installed.
class FakeWireguardOnPath : public ::testing::Environment {
public:
    // Static, so that expected_default_userspace can read it without holding the environment
    // object.
    static inline fs::path dir;
    // googletest calls this before the first test. PATH is replaced and not extended, so no other
    // copy of wireguard-go can be found on it.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("halvane-config-path-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "wireguard-go") << "#!/bin/sh\n";
        // The lookup wants a runnable file, so the script needs its execute bit.
        fs::permissions(dir / "wireguard-go", fs::perms::owner_all);
        ::setenv("PATH", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
};
// googletest takes ownership of the environment, so it must not be deleted here. The initializer
// runs before main, which registers the environment without a main function of this program's own.
[[maybe_unused]] const auto* const kFakeWireguard = ::testing::AddGlobalTestEnvironment(new FakeWireguardOnPath);

// A function and not a constant, because dir is still empty during static initialization and gets
// its value only in SetUp.
std::string expected_default_userspace() { return (FakeWireguardOnPath::dir / "wireguard-go").string(); }

// A scratch directory per test, removed afterwards.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps test programs running side by side apart, and the test name does the same
        // for tests within one process.
        dir_ = fs::temp_directory_path() /
               ("halvane-config-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns the path as text, so that a call can be passed straight to load.
    std::string write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    fs::path dir_;
};

TEST(ConfigParse, OnlyApiKeyLeavesEverythingElseAbsent) {
    // parse reports only what the text says. Defaults are filled in by load, so the other settings
    // must stay empty here.
    auto cfg = config::parse(api_only());
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->api.apikey, kHash);
    EXPECT_FALSE(cfg->api.listen);
    EXPECT_FALSE(cfg->api.port);
    EXPECT_FALSE(cfg->wireguard.userspace);
    EXPECT_FALSE(cfg->wireguard.use_kernel);
    EXPECT_FALSE(cfg->cnc);
}

TEST(ConfigParse, ReadsEveryKey) {
    auto cfg = config::parse(R"(
[api]
listen = "::1"
port = 0
apikey = "k"
[wireguard]
userspace = "/opt/wg"
use_kernel = false
[cnc]
cnc_url = "https://example.invalid/c"
max_attempts = 9223372036854775807
)");
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->api.listen, "::1");
    // Zero is a given value and must not be taken for an absent port. The same goes for use_kernel
    // = false below.
    EXPECT_EQ(cfg->api.port, 0);
    EXPECT_EQ(cfg->api.apikey, "k");
    EXPECT_EQ(cfg->wireguard.userspace, "/opt/wg");
    EXPECT_EQ(cfg->wireguard.use_kernel, false);
    ASSERT_TRUE(cfg->cnc);
    EXPECT_EQ(cfg->cnc->cnc_url, "https://example.invalid/c");
    // The largest signed 64-bit integer. One more is refused, as the table of invalid files
    // checks.
    EXPECT_EQ(cfg->cnc->max_attempts, 9223372036854775807ull);
}

TEST(ConfigParse, PortBoundsAreInclusive) {
    for (int port : {0, 65535}) {
        auto cfg = config::parse("[api]\napikey = \"k\"\nport = " + std::to_string(port) + "\n");
        ASSERT_TRUE(cfg) << port << ": " << cfg.error();
        EXPECT_EQ(cfg->api.port, port);
    }
}

TEST(ConfigParse, IgnoresUnknownKeysAndTablesEverywhere) {
    auto cfg = config::parse(R"(
top = 1
[api]
apikey = "k"
extra = [1, 2]
[api.nested]
x = "y"
[wireguard]
colour = "blue"
[cnc]
cnc_url = "u"
other = true
[elsewhere]
listen = 5
)");
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->api.apikey, "k");
    // The listen = 5 in the text belongs to another table, so it neither sets this field nor is
    // refused for its type.
    EXPECT_FALSE(cfg->api.listen);
    EXPECT_FALSE(cfg->wireguard.userspace);
    ASSERT_TRUE(cfg->cnc);
    EXPECT_FALSE(cfg->cnc->max_attempts);
}

TEST(ConfigParse, RefusesInvalidFiles) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Unknown keys are ignored, but a known key of the wrong type is refused and not converted, so
    // "29539" and 80.0 are no ports. Entries such as wireguard = 1 stand before api_only(),
    // because after the [api] header they would belong to that table.
    const Case cases[] = {
        {"empty file", ""},
        {"no api table", "[wireguard]\nuse_kernel = true\n"},
        {"api without apikey", "[api]\nport = 1\n"},
        {"api not a table", "api = \"x\"\n"},
        {"apikey not a string", "[api]\napikey = 5\n"},
        {"port above range", "[api]\napikey = \"k\"\nport = 70000\n"},
        {"negative port", "[api]\napikey = \"k\"\nport = -1\n"},
        {"port as string", "[api]\napikey = \"k\"\nport = \"29539\"\n"},
        {"port as float", "[api]\napikey = \"k\"\nport = 80.0\n"},
        {"listen not a string", "[api]\napikey = \"k\"\nlisten = 127\n"},
        {"userspace not a string", api_only() + "[wireguard]\nuserspace = 1\n"},
        {"use_kernel not a boolean", api_only() + "[wireguard]\nuse_kernel = \"false\"\n"},
        {"wireguard not a table", "wireguard = 1\n" + api_only()},
        {"cnc not a table", "cnc = \"u\"\n" + api_only()},
        {"cnc without cnc_url", api_only() + "[cnc]\nmax_attempts = 3\n"},
        {"negative max_attempts", api_only() + "[cnc]\ncnc_url = \"u\"\nmax_attempts = -1\n"},
        {"max_attempts beyond TOML integers", api_only() + "[cnc]\ncnc_url = \"u\"\nmax_attempts = 9223372036854775808\n"},
        {"syntax error", "[api\napikey = \"k\"\n"},
        {"duplicate key", "[api]\napikey = \"k\"\napikey = \"l\"\n"},
        {"keys are case-sensitive", "[API]\nAPIKEY = \"k\"\n"},
    };
    for (const auto& c : cases) {
        auto cfg = config::parse(c.text);
        EXPECT_FALSE(cfg) << c.what;
        // error() may be read only when there is no value, so a text that was wrongly accepted
        // must skip this check.
        if (!cfg) {
            EXPECT_FALSE(cfg.error().empty()) << c.what;
        }
    }
}

TEST_F(ConfigFile, RequiredFileThatCannotBeReadIsNotFound) {
    // The explicit length of 14 keeps the embedded zero bytes. Without it the string would end at
    // the first one, right after the bracket.
    const std::string utf16 = std::string("\xFF\xFE[\0a\0p\0i\0]\0\n\0", 14);
    // A file that is not valid UTF-8 is treated like one that is missing. In the last case the
    // byte 0xE9 is followed by a quote, which cannot continue a UTF-8 character.
    const std::string cases[] = {
        (dir_ / "missing.toml").string(),
        dir_.string(),  // a directory
        write("utf16.toml", utf16),
        write("latin1.toml", "[api]\napikey = \"caf\xE9\"\n"),
    };
    for (const auto& path : cases) {
        auto cfg = config::load(path, true);
        ASSERT_FALSE(cfg) << path;
        EXPECT_EQ(cfg.error(), "Config file not found!") << path;
    }
}

TEST_F(ConfigFile, OptionalFileThatCannotBeReadGivesBuiltInDefaults) {
    const std::string utf16 = std::string("\xFF\xFE[\0a\0p\0i\0]\0\n\0", 14);
    // Text that cannot be decoded leads to the defaults in the same way as a missing file, as long
    // as the file is optional.
    for (const auto& path : {(dir_ / "missing.toml").string(), write("utf16.toml", utf16)}) {
        auto cfg = config::load(path, false);
        ASSERT_TRUE(cfg) << path << ": " << cfg.error();
        EXPECT_EQ(cfg->api.apikey, HALVANE_DEFAULT_APIKEY_HASH);
        EXPECT_FALSE(cfg->api.listen);
        EXPECT_FALSE(cfg->api.port);
        EXPECT_EQ(cfg->wireguard.userspace, expected_default_userspace());
        EXPECT_EQ(cfg->wireguard.use_kernel, true);
        EXPECT_FALSE(cfg->cnc);
    }
}

TEST_F(ConfigFile, PresentButInvalidFileIsFatalEvenWhenOptional) {
    const auto path = write("bad.toml", "[api]\nport = 70000\napikey = \"k\"\n");
    // The flag matters only for files that cannot be read. One that reads well but breaks a rule,
    // here with port 70000, is refused both ways.
    for (bool required : {true, false}) {
        auto cfg = config::load(path, required);
        ASSERT_FALSE(cfg);
        EXPECT_TRUE(cfg.error().starts_with("Invalid config file")) << cfg.error();
        // A message longer than the fixed phrase shows that the parser's reason was added to it.
        EXPECT_GT(cfg.error().size(), std::string("Invalid config file").size()) << "parser detail missing";
    }
}

TEST_F(ConfigFile, MissingWireguardTableTakesDefaults) {
    auto cfg = config::load(write("a.toml", api_only()), true);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->wireguard.userspace, expected_default_userspace());
    EXPECT_EQ(cfg->wireguard.use_kernel, true);
    EXPECT_FALSE(cfg->api.listen);  // the server applies its own defaults
    EXPECT_FALSE(cfg->api.port);
}

TEST_F(ConfigFile, PartialWireguardTableKeepsWhatIsGiven) {
    // Defaults are filled in key by key, so giving one setting of the table does not leave the
    // other empty.
    auto only_kernel = config::load(write("a.toml", api_only() + "[wireguard]\nuse_kernel = false\n"), true);
    ASSERT_TRUE(only_kernel) << only_kernel.error();
    EXPECT_EQ(only_kernel->wireguard.use_kernel, false);
    EXPECT_EQ(only_kernel->wireguard.userspace, expected_default_userspace());

    auto only_path = config::load(write("b.toml", api_only() + "[wireguard]\nuserspace = \"/usr/bin/wg-go\"\n"), true);
    ASSERT_TRUE(only_path) << only_path.error();
    EXPECT_EQ(only_path->wireguard.userspace, "/usr/bin/wg-go");
    EXPECT_EQ(only_path->wireguard.use_kernel, true);
}

TEST(ConfigDefaults, UserspaceIsWireguardGoFromPath) {
    auto chosen = config::default_userspace();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->path, expected_default_userspace());
    EXPECT_EQ(chosen->origin, "wireguard-go found on PATH");
    EXPECT_EQ(config::default_userspace_path(), expected_default_userspace());
}

// The order on Linux: PATH, then the system's copy, then the program folder's Windows layout.
TEST(ConfigDefaults, LinuxUserspaceChoice) {
    struct Case {
        const char* what;
        const char* path_var;
        // The paths that the predicate below reports as runnable. The real file system is not
        // consulted.
        std::set<std::string> runnable;
        std::string expected;
        const char* origin_start;
    };
    // The last resort must come back exactly as passed in, so the /./ in the middle shows that the
    // path is not tidied up.
    const std::string beside = "/opt/halvane/bin/./boringtun";
    // Entries are tried from left to right, and relative or empty ones are skipped. With
    // ":.:bin:/none" only /none is searched; it lacks the program, so the copy in /usr/bin is
    // chosen although the relative paths are listed as runnable. For the entry "/" the result has
    // one slash, not two.
    const Case cases[] = {
        {"first PATH entry that has it", "/a:/b:/c", {"/b/wireguard-go", "/c/wireguard-go", "/usr/bin/wireguard-go"},
         "/b/wireguard-go", "wireguard-go found on PATH"},
        {"PATH before the system's copy", "/usr/local/bin:/usr/bin", {"/usr/local/bin/wireguard-go", "/usr/bin/wireguard-go"},
         "/usr/local/bin/wireguard-go", "wireguard-go found on PATH"},
        {"trailing slashes are dropped", "/x//", {"/x/wireguard-go"}, "/x/wireguard-go", "wireguard-go found on PATH"},
        {"root directory", "/", {"/wireguard-go"}, "/wireguard-go", "wireguard-go found on PATH"},
        {"relative and empty entries are never searched", ":.:bin:/none", {"wireguard-go", "./wireguard-go",
         "bin/wireguard-go", "/usr/bin/wireguard-go"}, "/usr/bin/wireguard-go", "the system's wireguard-go"},
        {"not on PATH: the system's copy", "/usr/local/bin", {"/usr/bin/wireguard-go"}, "/usr/bin/wireguard-go",
         "the system's wireguard-go"},
        {"empty PATH: the system's copy", "", {"/usr/bin/wireguard-go"}, "/usr/bin/wireguard-go",
         "the system's wireguard-go"},
        {"neither: beside the executable", "/usr/bin:/bin", {}, beside, "beside the executable"},
    };
    for (const auto& c : cases) {
        // Keeps each path the chooser asked about. The loop at the end can then show that no
        // relative path was even tried, which the chosen path alone would not prove.
        std::vector<std::string> asked;
        auto runnable = [&](const std::string& p) {
            asked.push_back(p);
            return c.runnable.contains(p);
        };
        auto chosen = config::choose_linux_userspace(c.path_var, runnable, beside);
        EXPECT_EQ(chosen.path, c.expected) << c.what;
        EXPECT_TRUE(chosen.origin.starts_with(c.origin_start)) << c.what << ": " << chosen.origin;
        for (const auto& p : asked) EXPECT_TRUE(p.starts_with('/')) << c.what << ": asked about " << p;
    }
}

TEST(ConfigDefaults, ParentDirectory) {
    EXPECT_EQ(process::parent_directory("/a/b/c"), "/a/b");
    // A file directly under the root gives an empty string and not "/", so adding "/name" to the
    // result still yields a single slash. A bare name gives the current directory.
    EXPECT_EQ(process::parent_directory("/c"), "");
    EXPECT_EQ(process::parent_directory("c"), ".");
}

}  // namespace
