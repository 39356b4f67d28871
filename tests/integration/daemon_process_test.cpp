// The real halvane-vpnd binary: start-up roads, exit statuses and messages, re-launch with its
// environment, foreground serving and stopping by signal. Every process started here is waited
// for or killed by its own PID.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhttp::request;

// Runs the built programs as child processes and judges them from outside: by exit status or
// signal, by what they wrote, by their answers over HTTP and by what /proc says of them. A test
// writes its configuration into a directory of its own, starts a Daemon there with a complete
// environment, waits for the heartbeat where the process is to serve, signals it and collects an
// Outcome. Whether the daemon re-launches itself depends on one environment variable, so the
// choice of environment decides which process a test is looking at.
const std::string kVpnd = HALVANE_VPND_PATH;
const std::string kCfgtool = HALVANE_CFGTOOL_PATH;
const std::string kUnit = HALVANE_UNIT_PATH;
// Compared as the exact end of standard error in several tests, so a change to the daemon's
// wording has to be made here too.
const std::string kNoManagerHint =
    "On Linux the daemon runs in the foreground: start it with --foreground, as the systemd unit does.\n";
// Compared byte for byte with the reply, so member order and spacing count. The version also
// stands in the --version expectations below and has to move with them.
const std::string kHeartbeat = R"({"version":"0.8.17","magic":"0x6a1f0c3e9b7d52a48e"})";
// Handed over with --wireguard and compared as text; the tests here do not create a file at this
// path.
constexpr const char* kUserspace = "/opt/halvane-test/wireguard-go";
constexpr const char* kToken = "integration-token";

// Reads until end of file instead of asking for the size, which matters for /proc entries that
// report a size of 0. A file that cannot be opened gives an empty string, and children_of() relies
// on that for processes that vanish while it looks.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A loopback port nobody listens on right now.
std::uint16_t free_port(const char* host = "127.0.0.1") {
    // A colon occurs in IPv6 texts and not in dotted IPv4 ones, so it is enough to choose the
    // family.
    const bool v6 = std::string(host).find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, host, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, host, &a->sin_addr);
        len = sizeof *a;
    }
    // The port field is still 0 from the zeroed storage, which asks the kernel to pick a free
    // port; getsockname then tells which one it was. The socket is closed before the return
    // because the daemon has to bind the same port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::close(fd);
    return port;
}

// A process that returned 0 gives status 0 and signal 0; one ended by SIGKILL gives status -1 and
// signal 9. Tests that expect a kill compare both.
struct Outcome {
    int status = -1;        // exit status; -1 when it did not exit by itself
    int signal = 0;         // the signal that ended it, if one did
    std::string out, err;
};

// Owns one child process: the constructor forks and executes it, finish() collects its end, and
// the destructor kills and waits for a child that was not collected, so a test that returns early
// from a failed ASSERT leaves no direct child behind.
class Daemon {
public:
    // Starts `exe` with exactly `env` (no inherited variables) in `cwd`, output to files.
    Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
           const std::string& exe = kVpnd)
        : out_(cwd / ("out." + std::to_string(++serial_))), err_(cwd / ("err." + std::to_string(serial_))) {
        // The pointer arrays are built before the fork, so the child needs no allocation between
        // fork and exec, where another thread's lock could be held for good. They point into arg0,
        // a and e, which are complete before their addresses are taken; growing them later would
        // leave dangling pointers.
        std::vector<char*> argv, envp;
        std::string arg0 = exe;
        argv.push_back(arg0.data());
        std::vector<std::string> a = args, e = env;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        // Both processes continue from here. The child has to leave through execve or _exit;
        // returning would run the rest of the test a second time.
        pid_ = ::fork();
        if (pid_ == 0) {
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int r = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int n = ::open("/dev/null", O_RDONLY);
            // 126 means the set-up failed and 127 below that the program could not be executed, so
            // neither is mistaken for one of the daemon's own statuses 0, 1, 2 and 101. _exit
            // skips the exit handlers and buffered output inherited from the test program.
            if (o < 0 || r < 0 || n < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
            // The crash cases need no core files.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::dup2(n, 0);
            ::dup2(o, 1);
            ::dup2(r, 2);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Daemon() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

    // Waits for the exit; kills the process (by PID) when it overruns.
    Outcome finish(std::chrono::milliseconds timeout = 20s) {
        // Polls with WNOHANG instead of blocking, because a plain waitpid has no time limit; the
        // 10 ms sleep keeps the polling cheap.
        Outcome r;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int st = 0;
        for (;;) {
            pid_t w = ::waitpid(pid_, &st, WNOHANG);
            if (w == pid_) {
                // From here on the system may give the pid to another process, so the destructor
                // must not signal it any more.
                reaped_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                // The wait above blocks, but not for long after SIGKILL. The failure is recorded
                // without leaving the function, so the caller still gets the output, with signal 9
                // and status -1.
                reaped_ = true;
                ADD_FAILURE() << "process " << pid_ << " overran; killed";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // The wait status packs both kinds of ending into one number; exactly one of these two
        // lines applies, and the other field keeps its default.
        if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
        // Read after the process has ended, so that all it wrote itself is in the files.
        r.out = out();
        r.err = err();
        return r;
    }

    bool running() {
        int st;
        return !reaped_ && ::waitpid(pid_, &st, WNOHANG) == 0;
    }

private:
    // Shared by all objects of the test program, so several processes started in one directory,
    // such as the configuration tool and then the daemon, get files of their own.
    static inline int serial_ = 0;
    // out_ has to be declared before err_: members are initialised in this order, and err_ uses
    // the number that out_'s initialiser has just counted up. The first process gets out.1 and
    // err.1.
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Polls heartbeat until it answers or the daemon dies.
std::optional<testhttp::Reply> wait_for_heartbeat(Daemon& d, std::uint16_t port, const std::string& host,
                                                  std::chrono::milliseconds timeout = 15s) {
    // Any reply counts, whatever its status, so callers check the body themselves. One attempt may
    // take 2 s, and a refused connection is tried again after 50 ms, since the process needs a
    // moment before it listens. If the process has gone the loop ends without using up the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && d.running()) {
        auto r = testhttp::roundtrip(port, request("GET", "/api/v1/heartbeat"), 2000ms, host);
        if (r) return r;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Process ids whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Besides processes, /proc holds entries such as "meminfo"; a name made of digits alone is
        // a process id.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        // The line reads "pid (name) state ppid ...", and the name may itself contain blanks and
        // parentheses, so the last ')' is the one to look for. From "12 (a) b) S 7 ..." the text
        // after it and one blank is "S 7 ...", which gives state S and parent 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

// Splits the form used by /proc environ and cmdline, where a NUL ends each entry: "a\0b\0" gives
// "a" and "b". An empty entry is kept, so an empty argument still counts; text after the last NUL
// is dropped.
std::vector<std::string> nul_split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Gives each test an empty directory, which serves as working directory, as place for the
// configuration and as home of the output files. The process id and the test name in its path keep
// test programs that run side by side apart.
class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("halvane-it-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory of the same name can be left from an earlier run that was killed before
        // TearDown and had the same process id.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A config written by the real configuration tool, with extra TOML appended.
    std::string make_config(std::uint16_t port, const std::string& extra = {}) {
        const std::string path = (dir_ / "halvane.toml").string();
        // The tool is run through Daemon as well, which gives it the same clean environment and
        // time limit as the daemon itself.
        Daemon tool({"--config", path, "--token", kToken, "--port", std::to_string(port)}, {"PATH=/usr/bin:/bin"},
                    dir_, kCfgtool);
        Outcome r = tool.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        if (!extra.empty()) {
            std::string text = slurp(path);
            // A key of [api] replaces the tool's own line or goes right after the table header;
            // whole tables go at the end.
            if (extra.starts_with("[")) {
                text += "\n" + extra + "\n";
            } else {
                // From the extra text listen = "::1" this takes "listen =". The search puts a line
                // break in front, so the key matches at the start of a line and not inside a
                // longer name or a value.
                const std::string key = extra.substr(0, extra.find(' ')) + " =";
                auto line = text.find("\n" + key);
                if (line != std::string::npos) {
                    // Starts after the line break that was matched and stops before the next one,
                    // so the whole line is exchanged and both breaks stay.
                    text.replace(line + 1, text.find('\n', line + 1) - line - 1, extra);
                } else {
                    auto at = text.find("[api]");
                    EXPECT_NE(at, std::string::npos) << text;
                    // "[api]" is 5 characters and its line break the sixth, so the new key lands
                    // on the line after the header and belongs to that table.
                    text.insert(at + 6, extra + "\n");
                }
            }
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        }
        return path;
    }

    // Written in binary mode from a std::string, so NUL bytes and line ends reach the file
    // unchanged. Returns the full path for use on a command line.
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }

    // A runnable wireguard-go stand-in in a directory of its own; its path.
    fs::path wg_dir() const { return dir_ / "bin"; }
    std::string fake_wireguard_on_path() {
        // The script has to be executable to count as a program found on PATH; it ends with 1 if
        // something does run it. The caller still has to put wg_dir() into the PATH it passes on.
        fs::create_directories(wg_dir());
        const fs::path wg = wg_dir() / "wireguard-go";
        std::ofstream(wg) << "#!/bin/sh\nexit 1\n";
        fs::permissions(wg, fs::perms::owner_all);
        return wg.string();
    }

    // The environment of a process that was already re-launched for `path`.
    static std::vector<std::string> relaunched_env(const std::string& path = kUserspace) {
        // When this variable equals the chosen path exactly, the daemon goes on in the same
        // process instead of starting a copy. Tests use it to see the process's own exit status,
        // which a re-launching parent replaces with 0.
        return {"PATH=/usr/bin:/bin", "WG_USERSPACE_IMPLEMENTATION=" + path};
    }

    // Suits processes that end by themselves; one that keeps serving is killed after finish()'s
    // default of 20 s and fails the test.
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        Daemon d(args, env, dir_);
        return d.finish();
    }

    fs::path dir_;
};

// All rows end with status 101 and a message of their own. They also pin the order of the checks:
// the configuration is looked at before any re-launch, and where two service actions are given,
// the target named in the message shows which was tried first. With "-i one --start two" it is
// "one".
TEST_F(DaemonProcess, FatalStartupErrors) {
    // Well-formed TOML with a value out of range: a port is at most 65535.
    const std::string bad_port = write("bad.toml", "[api]\napikey = \"x\"\nport = 70000\n");
    const std::string no_path = write("nopath.toml", "[api]\napikey = \"x\"\n[wireguard]\nuserspace = \"\"\n");
    const std::string good = write("good.toml", "[api]\napikey = \"x\"\n");
    const std::string missing = (dir_ / "missing.toml").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;  // start of the whole standard-error text
    };
    const auto plain = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    const Case cases[] = {
        {"missing config, before any re-launch", {"--config", missing}, plain, "Config file not found!\n"},
        {"missing config with -c", {"-c", missing, "--foreground"}, relaunched_env(), "Config file not found!\n"},
        {"config is a directory", {"--config", dir_.string()}, plain, "Config file not found!\n"},
        {"invalid config", {"--config", bad_port}, plain, "Invalid config file"},
        {"empty userspace path", {"--config", no_path}, plain, "Wireguard path is not supplied!\n"},
        {"empty --wireguard", {"--config", good, "--wireguard", ""}, plain, "Wireguard path is not supplied!\n"},
        {"install and uninstall", {"-c", good, "--wireguard", kUserspace, "-i", "winsvc", "-u", "winsvc"},
         relaunched_env(), "Cannot do those things at the same time!\n"},
        {"start and stop", {"-c", good, "--wireguard", kUserspace, "--start", "winsvc", "--stop", "winsvc"},
         relaunched_env(), "Cannot do those things at the same time!\n"},
        {"restart and stop", {"-c", good, "--wireguard", kUserspace, "--restart", "winsvc", "--stop", "winsvc"},
         relaunched_env(), "Cannot do those things at the same time!\n"},
        {"install, unknown target", {"-c", good, "--wireguard", kUserspace, "--install", "systemd"},
         relaunched_env(), "Not supported feature: systemd\n"},
        {"install winsvc here", {"-c", good, "--wireguard", kUserspace, "--install", "winsvc"}, relaunched_env(),
         "Not supported feature: winsvc\n"},
        {"install then start: install first", {"-c", good, "--wireguard", kUserspace, "-i", "one", "--start", "two"},
         relaunched_env(), "Not supported feature: one\n"},
        {"uninstall and stop: stop first", {"-c", good, "--wireguard", kUserspace, "-u", "one", "--stop", "two"},
         relaunched_env(), "Not supported feature: two\n"},
        {"restart: stop first", {"-c", good, "--wireguard", kUserspace, "--restart", "three"}, relaunched_env(),
         "Not supported feature: three\n"},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.status, 101) << c.what << "\nstderr: " << r.err;
        // A prefix is compared because some messages, such as the one for an invalid file, go on
        // with details.
        EXPECT_TRUE(r.err.starts_with(c.message)) << c.what << "\nstderr: " << r.err;
        EXPECT_EQ(r.out.find("Launching with"), std::string::npos) << c.what;
    }
}

// Command-line mistakes end with 2, unlike the 101 of a fatal start-up error. None of these calls
// gets as far as serving, so no configuration is needed.
TEST_F(DaemonProcess, ParserStatuses) {
    const auto env = relaunched_env();
    for (const char* flag : {"--version", "-V"}) {
        Outcome version = run({flag}, env);
        EXPECT_EQ(version.status, 0) << flag;
        EXPECT_EQ(version.out, "halvane-vpnd 0.8.17\n") << flag;
    }
    Outcome help = run({"-h"}, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--wireguard"), std::string::npos) << help.out;
    Outcome bad = run({"--frobnicate"}, env);
    EXPECT_EQ(bad.status, 2);
    EXPECT_FALSE(bad.err.empty());
    // The same option given twice is refused; neither value silently wins.
    Outcome twice = run({"-c", "a", "-c", "b"}, env);
    EXPECT_EQ(twice.status, 2);
}

// With neither --foreground nor a service action the daemon tries to run as a service, which ends
// here with 1 and the hint. The whole text is compared, so no other message may slip in.
TEST_F(DaemonProcess, ServiceHostUnreachableEndsWithStatusOne) {
    const std::string good = write("good.toml", "[api]\napikey = \"x\"\n");
    Outcome r = run({"-c", good, "--wireguard", kUserspace}, relaunched_env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: ()\n" + kNoManagerHint);
}

TEST_F(DaemonProcess, MissingDefaultConfigIsNoError) {
    // No --config and no ./halvane-vpnd.toml (the working directory is empty): the built-in
    // defaults apply, whose userspace implementation is wireguard-go from PATH.
    const std::string wg = fake_wireguard_on_path();
    // PATH holds the script's directory alone, so the default can resolve to nothing else. The
    // variable already names the same file, which prevents a re-launch and leaves the real status
    // 1 visible.
    const std::vector<std::string> env = {"PATH=" + wg_dir().string(), "WG_USERSPACE_IMPLEMENTATION=" + wg};
    Outcome r = run({}, env);
    EXPECT_EQ(r.status, 1) << r.err << r.out;
    EXPECT_EQ(r.err, "Error: ()\n" + kNoManagerHint);

    // The same with an unreadable (UTF-16) file at the default location.
    write("halvane-vpnd.toml", std::string("\xFF\xFE[\0a\0p\0i\0]\0", 12));
    // The outcome is the same as without a file: at the default location unreadable text falls
    // back to the defaults.
    Outcome utf16 = run({}, env);
    EXPECT_EQ(utf16.status, 1) << utf16.err;
    EXPECT_EQ(utf16.err, "Error: ()\n" + kNoManagerHint);

    // Named with --config, the same file is fatal.
    Outcome named = run({"--config", (dir_ / "halvane-vpnd.toml").string()}, env);
    // A file the user asked for by name must not be replaced by defaults without a word.
    EXPECT_EQ(named.status, 101);
    EXPECT_EQ(named.err, "Config file not found!\n");
}

// What a newcomer types, with nothing set up but a wireguard-go on PATH, and what each gets.
TEST_F(DaemonProcess, NewcomerCommandLines) {
    const std::string wg = fake_wireguard_on_path();
    // The variable for the userspace implementation is left out on purpose: a newcomer has not set
    // it, so the lines that get past the configuration do re-launch.
    const std::vector<std::string> env = {"PATH=" + wg_dir().string() + ":/usr/bin:/bin"};
    const std::string launching = "Launching with " + wg + "\n";
    struct Case {
        std::vector<std::string> line;  // program first
        int status;
        std::vector<std::string> out;   // each appears on standard output
        std::string err;                // standard error starts with it
    };
    const Case cases[] = {
        {{kVpnd, "--help"}, 0, {"Usage: halvane-vpnd [OPTIONS]", "the way to run it on Linux", "e.g. /usr/bin/wireguard-go"}, ""},
        {{kVpnd, "--version"}, 0, {"halvane-vpnd 0.8.17\n"}, ""},
        // The first process re-launches and ends 0 whatever the copy did; the copy says why it stopped.
        {{kVpnd}, 0, {launching}, "Error: ()\n" + kNoManagerHint},
        {{kVpnd, "--install", "systemd"}, 0, {launching}, "Not supported feature: systemd\n"},
        {{kVpnd, "--config", "halvane-vpnd.toml"}, 101, {}, "Config file not found!\n"},
        {{kVpnd, "--foreground", "--wireguard"}, 2, {}, "--wireguard: 1 required"},
        {{kCfgtool, "--help"}, 0, {"Usage: halvane-vpnd [OPTIONS]", "Configuration file to write",
                                   "Port the daemon's API listens on"}, ""},
        {{kCfgtool}, 2, {}, "--config is required"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.line.size() > 1 ? c.line[1] : "(no options)";
        // The first word picks the program and the others become its arguments, so one table
        // covers the daemon and the configuration tool.
        Daemon d(std::vector<std::string>(c.line.begin() + 1, c.line.end()), env, dir_, c.line[0]);
        Outcome r = d.finish();
        EXPECT_EQ(r.status, c.status) << c.line[0] << " " << shown << "\n" << r.out << r.err;
        for (const auto& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << shown << ": " << r.out;
        // An empty expectation means silence. It needs a branch of its own because every text
        // starts with the empty string.
        if (c.err.empty())
            EXPECT_EQ(r.err, "") << shown;
        else
            EXPECT_TRUE(r.err.starts_with(c.err)) << shown << ": " << r.err;
    }

    // Serving in the foreground with a configuration from the tool: the log says which
    // implementation was chosen and why.
    const std::uint16_t port = free_port();
    const std::string cfg = make_config(port);
    Daemon d({"--foreground", "--config", cfg}, env, dir_);
    ASSERT_TRUE(wait_for_heartbeat(d, port, "127.0.0.1")) << d.out() << d.err();
    // The signal goes to the first process, which has to pass it on to the serving copy for both
    // to end.
    d.signal(SIGTERM);
    Outcome r = d.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // The copy inherits the output file, so both processes write into it; the first one's line has
    // to be out before the copy starts to log.
    EXPECT_TRUE(r.out.starts_with(launching)) << r.out;
    EXPECT_NE(r.out.find("Userspace WireGuard implementation: " + wg + " (default: wireguard-go found on PATH)"),
              std::string::npos)
        << r.out;
}

// Compares the variable with the path in ways that come close: other case, a slash or blank too
// many, empty, a byte that is not UTF-8, and not set at all. Each has to lead to a re-launch.
TEST_F(DaemonProcess, RelaunchesWhenTheVariableDoesNotMatchExactly) {
    const std::string good = write("good.toml", "[api]\napikey = \"x\"\n");
    // The child fails at once (forbidden combination); the parent still ends with 0.
    const std::vector<std::string> args = {"-c", good, "--wireguard", kUserspace, "-i", "a", "-u", "b"};
    const std::string upper = "/OPT/HALVANE-TEST/WIREGUARD-GO";
    for (const std::vector<std::string>& env : {
             // The type is spelled out on the first element because the bare braces after it
             // cannot supply one; the list's element type is deduced from here.
             std::vector<std::string>{"PATH=/usr/bin:/bin"},
             {"PATH=/usr/bin:/bin", "WG_USERSPACE_IMPLEMENTATION=" + upper},
             {"PATH=/usr/bin:/bin", std::string("WG_USERSPACE_IMPLEMENTATION=") + kUserspace + "/"},
             {"PATH=/usr/bin:/bin", std::string("WG_USERSPACE_IMPLEMENTATION=") + kUserspace + " "},
             {"PATH=/usr/bin:/bin", "WG_USERSPACE_IMPLEMENTATION="},
             {"PATH=/usr/bin:/bin", std::string("WG_USERSPACE_IMPLEMENTATION=\xFF") + kUserspace},
         }) {
        Outcome r = run(args, env);
        const std::string label = env.size() > 1 ? env[1] : "unset";
        // Status 0 is the parent's, while the message on standard error comes from the child,
        // which shares the file. Together they show that the copy ran and that its failure did not
        // change the parent's status.
        EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
        EXPECT_EQ(r.out, std::string("Launching with ") + kUserspace + "\n") << label;
        EXPECT_EQ(r.err, "Cannot do those things at the same time!\n") << label;
    }

    // A --wireguard path with a trailing separator is taken as it stands.
    const std::string slashed = std::string(kUserspace) + "/";
    // The variable holds the path without the slash, so the two differ by one character. The
    // printed path keeps its slash, which shows it was not tidied up before the comparison.
    Outcome r = run({"-c", good, "--wireguard", slashed, "-i", "a", "-u", "b"}, relaunched_env(kUserspace));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Launching with " + slashed + "\n");
}

TEST_F(DaemonProcess, RelaunchedChildGetsTheEnvironmentAndArguments) {
    const std::uint16_t port = free_port();
    const std::string cfg = make_config(port);
    const std::vector<std::string> args = {"--foreground", "--config", cfg, "--wireguard", kUserspace};
    // WG_SUDO=0 is there to be overwritten, and the marker stands for any variable the daemon
    // knows nothing about.
    Daemon parent(args, {"PATH=/usr/bin:/bin", "HALVANE_IT_MARKER=kept", "WG_SUDO=0"}, dir_);
    // Killing the parent does not reach its child: end the child by its own PID on any exit.
    struct ChildReaper {
        // Declared after the Daemon and therefore destroyed before it. That order is needed: once
        // the parent is killed its child gets a new parent, and children_of() would no longer find
        // it.
        pid_t parent;
        ~ChildReaper() {
            for (pid_t c : children_of(parent)) ::kill(c, SIGKILL);
        }
    } reaper{parent.pid()};
    auto hb = wait_for_heartbeat(parent, port, "127.0.0.1");
    ASSERT_TRUE(hb) << parent.err();
    EXPECT_EQ(hb->body, kHeartbeat);

    // Looked up after the heartbeat has answered, so the copy is already running the daemon and
    // its /proc entries show the new arguments and environment.
    auto kids = children_of(parent.pid());
    ASSERT_EQ(kids.size(), 1u);
    const pid_t child = kids[0];
    const auto env = nul_split(slurp("/proc/" + std::to_string(child) + "/environ"));
    auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
    EXPECT_TRUE(has(std::string("WG_USERSPACE_IMPLEMENTATION=") + kUserspace));
    EXPECT_TRUE(has(std::string("WG_QUICK_USERSPACE_IMPLEMENTATION=") + kUserspace));
    EXPECT_TRUE(has("WG_SUDO=1"));
    EXPECT_FALSE(has("WG_SUDO=0")) << "the old value must be replaced, not duplicated";
    EXPECT_TRUE(has("HALVANE_IT_MARKER=kept"));
    const auto argv = nul_split(slurp("/proc/" + std::to_string(child) + "/cmdline"));
    // One more than args because the program name comes first; it is skipped in the comparison
    // below.
    ASSERT_EQ(argv.size(), args.size() + 1);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), args);
    // Both sides are resolved paths, so a symbolic link in the build directory makes no
    // difference.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe"), fs::canonical(kVpnd));

    // A stop request to the parent reaches the child; both end cleanly.
    parent.signal(SIGTERM);
    Outcome r = parent.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(std::string("Launching with ") + kUserspace + "\n")) << r.out;
    EXPECT_NE(r.out.find("Foreground mode requested. Skipping all service stuff.\n"), std::string::npos);
    // Signal 0 is not delivered; the call tells whether the process still exists.
    if (::kill(child, 0) == 0) {
        ::kill(child, SIGKILL);
        ADD_FAILURE() << "re-launched child outlived its parent";
    }
}

// The daemon as the systemd unit starts it: its ExecStart (binary and configuration moved here)
// and its Environment. One process serves, so systemd sees how it ends: a crash or a kill is a
// failure (Restart=on-failure applies), its stop signal a clean end.
TEST_F(DaemonProcess, UnitStartsTheServingProcessItself) {
    // Takes the command line and environment from the unit file itself, so a change to the unit is
    // tested without touching this code.
    std::vector<std::string> exec, env = {"PATH=/usr/bin:/bin"};
    {
        std::istringstream unit(slurp(kUnit));
        for (std::string line; std::getline(unit, line);) {
            // 12 is the length of "Environment=", and 10 below that of "ExecStart=". The command
            // is cut at white space, so a quoted argument with a blank in it would come apart.
            if (line.starts_with("Environment=")) env.push_back(line.substr(12));
            if (line.starts_with("ExecStart=")) {
                std::istringstream words(line.substr(10));
                for (std::string w; words >> w;) exec.push_back(w);
            }
        }
    }
    ASSERT_FALSE(exec.empty()) << kUnit;
    // Checked here because the installed path is then dropped: the binary under test runs in its
    // place.
    ASSERT_EQ(exec[0], "/usr/bin/halvane-vpnd");
    // The iterator is used again in each round to put in that round's configuration, so nothing
    // may be added to exec after this point.
    auto config = std::find(exec.begin(), exec.end(), "--config");
    ASSERT_NE(config, exec.end());
    ASSERT_NE(config + 1, exec.end());

    struct Case {
        int sig;
        int status;  // exit status, or -1 when the signal itself ends it
    };
    // Status -1 with the same signal means the process itself died of it. SIGTERM is handled and
    // ends with 0, which systemd counts as a clean stop.
    for (const Case c : {Case{SIGSEGV, -1}, Case{SIGKILL, -1}, Case{SIGTERM, 0}}) {
        const std::uint16_t port = free_port();
        *(config + 1) = make_config(port);
        Daemon d(std::vector<std::string>(exec.begin() + 1, exec.end()), env, dir_);
        auto hb = wait_for_heartbeat(d, port, "127.0.0.1");
        ASSERT_TRUE(hb) << d.out() << d.err();
        EXPECT_EQ(hb->body, kHeartbeat);
        // With a re-launch the signal would hit the waiting parent, and systemd would see the
        // parent's end and not that of the serving process.
        EXPECT_EQ(children_of(d.pid()), std::vector<pid_t>{}) << "the unit's process must serve, not a copy of it";

        d.signal(c.sig);
        Outcome r = d.finish();
        EXPECT_EQ(r.status, c.status) << strsignal(c.sig) << "\n" << r.err;
        EXPECT_EQ(r.signal, c.status < 0 ? c.sig : 0) << strsignal(c.sig);
        EXPECT_EQ(r.out.find("Launching with"), std::string::npos) << r.out;
    }
}

// A re-launched copy never serves on alone: killing the first process by its id ends the copy,
// which stops cleanly and gives its port back.
TEST_F(DaemonProcess, KillingTheFirstProcessEndsTheCopy) {
    // Orphans come to us, so the copy's end can be waited for and its status read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The setting belongs to the whole test program, so it is taken back for the tests that
    // follow, also when an ASSERT leaves early.
    struct Unreaper {
        ~Unreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unreaper;
    const std::uint16_t port = free_port();
    const std::string cfg = make_config(port);
    Daemon parent({"--foreground", "--config", cfg, "--wireguard", kUserspace}, {"PATH=/usr/bin:/bin"}, dir_);
    ASSERT_TRUE(wait_for_heartbeat(parent, port, "127.0.0.1")) << parent.err();
    // Noted before the kill: afterwards the copy has another parent and cannot be found this way.
    const auto kids = children_of(parent.pid());
    ASSERT_EQ(kids.size(), 1u);
    const pid_t child = kids[0];

    parent.signal(SIGKILL);
    // Collecting the parent first also makes sure the copy has been handed over to this process,
    // so the waitpid below can see it.
    EXPECT_EQ(parent.finish().signal, SIGKILL);
    int st = 0;
    pid_t w = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // 0 means the copy is still running; another value ends the loop, and the check below tells a
    // real exit from a timeout.
    while ((w = ::waitpid(child, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (w != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &st, 0);
        FAIL() << "the re-launched copy outlived the first process";
    }
    // It has to exit by itself with 0; dying from a signal would not be a clean stop.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;

    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Address reuse lets the bind succeed when closed heartbeat connections still linger on the
    // port, while a socket that still listens there makes it fail. A successful bind therefore
    // means the listener is gone.
    const int one = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(probe);
}

TEST_F(DaemonProcess, ForegroundServesAndStopsOnSignals) {
    // Each signal gets a new process on a new port, so what one round leaves behind cannot disturb
    // the next.
    for (int sig : {SIGINT, SIGTERM}) {
        const std::uint16_t port = free_port();
        const std::string cfg = make_config(port);
        // Service options are ignored in the foreground.
        Daemon d({"--foreground", "--config", cfg, "--wireguard", kUserspace, "--install", "winsvc"},
                 relaunched_env(), dir_);
        auto hb = wait_for_heartbeat(d, port, "127.0.0.1");
        ASSERT_TRUE(hb) << d.err();
        EXPECT_EQ(hb->status, 200);
        EXPECT_EQ(hb->body, kHeartbeat);
        auto ip = testhttp::roundtrip(port, request("GET", "/api/v1/myip"));
        ASSERT_TRUE(ip);
        // An IPv4 client is reported in both forms, the second being its address mapped into IPv6.
        EXPECT_EQ(ip->body, R"({"ipv4":"127.0.0.1","ipv6":"::ffff:127.0.0.1"})");

        d.signal(sig);
        Outcome r = d.finish();
        EXPECT_EQ(r.status, 0) << strsignal(sig) << "\n" << r.err;
        EXPECT_TRUE(r.out.starts_with("Foreground mode requested. Skipping all service stuff.\n")) << r.out;
        EXPECT_EQ(r.out.find("Launching with"), std::string::npos);
        // After the exit nothing may answer on the port, which would happen if another process
        // went on serving.
        EXPECT_FALSE(testhttp::roundtrip(port, request("GET", "/api/v1/heartbeat"), 500ms));
    }
}

TEST_F(DaemonProcess, ListensOnIpv6Loopback) {
    const std::uint16_t port = free_port("::1");
    // The free port was looked up on ::1 as well, since a port free on one address can be taken on
    // another.
    const std::string cfg = make_config(port, "listen = \"::1\"");
    Daemon d({"--foreground", "-c", cfg, "--wireguard", kUserspace}, relaunched_env(), dir_);
    auto hb = wait_for_heartbeat(d, port, "::1");
    ASSERT_TRUE(hb) << d.err();
    EXPECT_EQ(hb->body, kHeartbeat);
    auto ip = testhttp::roundtrip(port, request("GET", "/api/v1/myip"), 2000ms, "::1");
    ASSERT_TRUE(ip);
    // The IPv4 form is the last four bytes of the address: ::1 ends in 0, 0, 0, 1, hence 0.0.0.1.
    EXPECT_EQ(ip->body, R"({"ipv4":"0.0.0.1","ipv6":"::1"})");
    EXPECT_FALSE(testhttp::roundtrip(port, request("GET", "/api/v1/heartbeat"), 500ms, "127.0.0.1"))
        << "IPv6 listener also took IPv4";
    d.signal(SIGINT);
    EXPECT_EQ(d.finish().status, 0);
}

// These files are valid TOML with a text for listen, so the failure has to come from using the
// value and not from reading the file. The last row is a well-formed address from a range reserved
// for documentation; it parses, and it is the bind that fails.
TEST_F(DaemonProcess, UnusableListenSettingsAreFatal) {
    struct Case {
        const char* what;
        std::string extra;
    };
    const Case cases[] = {
        {"host name", "listen = \"localhost\""},
        {"address with port", "listen = \"127.0.0.1:80\""},
        {"scoped IPv6", "listen = \"fe80::1%lo\""},
        {"empty", "listen = \"\""},
        {"address not on this host", "listen = \"192.0.2.77\""},
    };
    for (const auto& c : cases) {
        const std::uint16_t port = free_port();
        const std::string cfg = make_config(port, c.extra);
        Outcome r = run({"--foreground", "-c", cfg, "--wireguard", kUserspace}, relaunched_env());
        EXPECT_EQ(r.status, 101) << c.what << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << c.what;
        EXPECT_FALSE(r.err.starts_with("Invalid config file")) << c.what << ": the file itself must be valid";
    }
}

TEST_F(DaemonProcess, PortAlreadyBoundIsFatal) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Port 0 again lets the kernel choose; the number is read back below and given to the daemon
    // while this socket still holds it.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);

    const std::string cfg = make_config(port);
    // The holder stays open until the run is over, otherwise the daemon would get the port and
    // serve until it is killed.
    Outcome r = run({"--foreground", "-c", cfg, "--wireguard", kUserspace}, relaunched_env());
    ::close(holder);
    EXPECT_EQ(r.status, 101) << r.err;
    // The message has to name the port, so that the user can tell which setting collides.
    EXPECT_NE(r.err.find(std::to_string(port)), std::string::npos) << r.err;
}

TEST_F(DaemonProcess, DefaultAddressAndPort) {
    {
        // Only meaningful while nobody else on this machine holds the default port.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(29539);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(probe);
        // The port is fixed here, so a clash with another program on the machine says nothing
        // about the daemon and the test is skipped instead of failed.
        if (!free) GTEST_SKIP() << "port 29539 is in use here";
    }
    // Holds the key alone, so both address and port have to come from the defaults.
    const std::string cfg = write("only-key.toml", "[api]\napikey = \"x\"\n");
    Daemon d({"--foreground", "-c", cfg, "--wireguard", kUserspace}, relaunched_env(), dir_);
    auto hb = wait_for_heartbeat(d, 29539, "127.0.0.1");
    ASSERT_TRUE(hb) << d.err();
    EXPECT_EQ(hb->body, kHeartbeat);
    d.signal(SIGTERM);
    EXPECT_EQ(d.finish().status, 0);
}

}  // namespace
