// The helpers every end-to-end test leans on: if one of them silently misreports a child's exit or
// leaves a process behind, tests elsewhere pass or hang for the wrong reason.
#include "test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace orvek::test {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that has been reaped has no /proc entry, so the failed read itself means it is
    // gone.
    if (!std::getline(stat, line)) {
        return true;
    }
    // The name field sits in parentheses and may itself hold spaces or ')', so the search runs
    // from the end. In "42 (sleep) Z 1" the last ')' is at index 9 and the state letter at 11,
    // hence the offset of 2.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

TEST(TestSupportRun, CapturesBothStreamsExitCodeAndChangedEnvironment)
{
    ::setenv("ORVEK_SUPPORT_TEST_REMOVED", "still here", 1);
    // The "-unset" form substitutes only when the variable is absent. Setting it to an empty
    // string instead of removing it would print "added/" and fail the check.
    const auto result = run("/bin/sh",
                            {"-c", "echo out; echo err >&2; echo \"$ORVEK_SUPPORT_TEST_ADDED/"
                                   "${ORVEK_SUPPORT_TEST_REMOVED-unset}\"; exit 3"},
                            {{"ORVEK_SUPPORT_TEST_ADDED", "added"},
                             {"ORVEK_SUPPORT_TEST_REMOVED", std::nullopt}},
                            5s);
    ::unsetenv("ORVEK_SUPPORT_TEST_REMOVED");
    EXPECT_EQ(result.out, "out\nadded/unset\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(result.timedOut);
}

TEST(TestSupportRun, ReportsSignalsAndProgramsThatCannotRun)
{
    // $$ is the shell's own pid, so the direct child dies from the signal and has no exit code,
    // which is reported as -1.
    const auto killed = run("/bin/sh", {"-c", "kill -TERM $$"}, {}, 5s);
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_EQ(killed.exitCode, -1);

    const auto missing = run("/no/such/program", {}, {}, 5s);
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_NE(missing.err.find("/no/such/program"), std::string::npos) << missing.err;
}

TEST(TestSupportRun, TimeoutKillsTheChildAndWhatItStarted)
{
    const auto started = std::chrono::steady_clock::now();
    // The shell prints the pid of its background sleep, then waits so that it is still running
    // when the 300ms run out.
    const auto result = run("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, {}, 300ms);
    EXPECT_TRUE(result.timedOut);
    // Far below the 30s sleep, so a run that waited for the grandchild to finish by itself would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(result.out.empty());
    const pid_t grandchild = std::stoi(result.out);
    // The grandchild is not this process's child and cannot be reaped here, so a zombie counts as
    // ended.
    EXPECT_TRUE(waitUntil([&] { return ended(grandchild); }, 5s)) << grandchild;
}

TEST(TestSupportChild, RunsUntilSignalledAndIsKilledWhenDropped)
{
    // exec keeps the shell's pid for the sleep, so the later signal reaches the sleep directly.
    auto child = Child::start("/bin/sh", {"-c", "echo started; echo note >&2; exec sleep 30"}, {});
    ASSERT_TRUE(waitUntil([&] { return child.outSoFar() == "started\n"; }, 5s)) << child.outSoFar();
    EXPECT_EQ(child.errSoFar(), "note\n");
    // An empty result means still running; the same child can be waited for again below.
    EXPECT_FALSE(child.waitFor(50ms));
    const auto children = childrenOf(::getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), child.pid()), children.end());
    child.signal(SIGTERM);
    const auto result = child.waitFor(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->signal, SIGTERM);
    // Reading the output early with outSoFar does not take it out of the final result.
    EXPECT_EQ(result->out, "started\n");

    pid_t dropped = 0;
    {
        auto other = Child::start("/bin/sh", {"-c", "exec sleep 30"}, {});
        dropped = other.pid();
    }
    // Reaped by the destructor, so not even a zombie is left.
    EXPECT_NE(::kill(dropped, 0), 0);
}

TEST(TestSupportFiles, TempDirGoesAwayWithReadOnlyContentAndModesAreExact)
{
    std::string path;
    {
        const TempDir dir;
        path = dir.path();
        std::filesystem::create_directory(path + "/locked");
        // The mode must hold whatever the umask: under 077, a plain create with 0640 would give
        // 0600.
        writeFile(path + "/locked/file", "content", 0640);
        EXPECT_EQ(fileMode(path + "/locked/file"), 0640U);
        EXPECT_EQ(readFile(path + "/locked/file"), "content");
        ::chmod((path + "/locked").c_str(), 0500);
    }
    // Without write permission on "locked", an ordinary user cannot unlink the file in it, so
    // removal has to cope with mode 0500.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_THROW(readFile(path + "/locked/file"), std::runtime_error);
}

TEST(TestSupportPorts, FreeTrioIsClosedUntilSomethingListens)
{
    const int base = freePortTrio();
    for (int port = base; port < base + 3; ++port) {
        EXPECT_FALSE(portOpen("127.0.0.1", port));
        EXPECT_FALSE(portOpen("::1", port));
    }
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(base + 1));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections for a listening socket, so no accept call is needed for the
    // port to count as open.
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(portOpen("::1", base + 1));
    // Only base + 1 listens, so a post to base finds no server and must report failure.
    EXPECT_FALSE(httpPostJson("::1", base, "{}"));
    ::close(fd);
}

}  // namespace
}  // namespace orvek::test
