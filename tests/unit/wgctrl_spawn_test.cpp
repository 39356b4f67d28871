// Children the daemon starts (wireguard-go, resolvectl) end with it, and only with it: not when
// the pool thread that asked for them ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../wgctrl/src/linux/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace lx = wgctrl::linux_;
using namespace std::chrono_literals;

// Waits up to `limit` for our child `pid` to end; its wait status.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &st, WNOHANG) == pid) return st;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(Spawn, ChildOutlivesTheThreadThatAskedForIt) {
    // Pool threads come and go; the kernel's parent-death signal would follow the forking thread.
    lx::SpawnResult child;
    std::thread([&] { child = lx::spawn("/bin/sleep", {"30"}, {}); }).join();
    ASSERT_GT(child.pid, 0) << std::strerror(child.error);
    EXPECT_FALSE(reap_within(child.pid, 300ms)) << "the child ended with the thread that started it";
    lx::terminate(child.pid, 1s);
}

TEST(Spawn, ProgramsThatCannotStartAreReportedAtOnce) {
    const fs::path dir = fs::temp_directory_path() / ("halvane-spawn-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    struct Case {
        std::string path;
        int error;
    };
    for (const Case& c : {Case{(dir / "missing").string(), ENOENT}, Case{(dir / "not-executable").string(), EACCES},
                          Case{dir.string(), EACCES}}) {
        auto r = lx::spawn(c.path, {}, {});
        EXPECT_EQ(r.pid, -1) << c.path;
        EXPECT_EQ(r.error, c.error) << c.path << ": " << std::strerror(r.error);
    }
    fs::remove_all(dir);
}

// A process that starts a child and then dies by SIGKILL: the child gets SIGTERM.
TEST(Spawn, ChildEndsWhenTheProcessIsKilled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a fresh copy of this program, our child: it names the file by our pid.
    auto pid_file_of = [](pid_t test) {
        return fs::temp_directory_path() / ("halvane-spawn-pid-" + std::to_string(test));
    };
    const fs::path pid_file = pid_file_of(::getpid());
    // Orphaned grandchildren come to us, so their end can be seen and their status read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    EXPECT_EXIT(
        {
            auto child = lx::spawn("/bin/sleep", {"30"}, {});
            std::ofstream(pid_file_of(::getppid())) << child.pid;
            ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    fs::remove(pid_file);
    ASSERT_GT(grandchild, 0);
    auto st = reap_within(grandchild, 2s);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!st) {
        ::kill(grandchild, SIGKILL);
        FAIL() << "the child outlived the process that started it";
    }
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM) << "wait status " << *st;
}

}  // namespace
