// IPv6 turned off on the loopback, as forum advice has people do: the built application in
// smoke-test mode says why its node cannot run, and runs it once the loopback has IPv6 again. The
// process takes a network namespace of its own, so the setting and the ports are seen by nobody
// else; where that is not allowed (not root, no namespaces) the cases are skipped and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string noNamespace;  // why not, when this process could not get a network of its own

const std::string needsIPv6 = "The node needs IPv6 on the loopback (::1), which is turned off";

// What `sysctl -w net.ipv6.conf.lo.disable_ipv6=` does, for this process's network namespace.
void setLoopbackIPv6Disabled(bool disabled) {
    std::ofstream setting("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    setting << (disabled ? "1\n" : "0\n");
    setting.close();
    ASSERT_TRUE(setting) << "net.ipv6.conf.lo.disable_ipv6 could not be set";
}

RunResult smoke(const std::string& data, const std::string& config) {
    return run(buildDir() + "/bin/orvek-menu-node", {"--smoke-test"},
               {{"ORVEK_APP_DATA", data}, {"XDG_CONFIG_HOME", config}, {"ORVEK_DIRECTORY_URL", std::nullopt}}, 90s);
}

TEST(LoopbackWithoutIPv6, NodeIsNotStartedAndTheReasonIsSaidUntilIPv6IsBack) {
    if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
    TempDir temp;
    const std::string data = temp.path() + "/data";
    const std::string config = temp.path() + "/config";

    ASSERT_NO_FATAL_FAILURE(setLoopbackIPv6Disabled(true));
    RunResult off = smoke(data, config);
    EXPECT_EQ(off.out, "Node start: " + needsIPv6 + "\nFAIL: " + needsIPv6 + "\n");
    EXPECT_EQ(off.exitCode, 1) << off.err;
    // Refused before anything for the node was written.
    EXPECT_FALSE(fs::exists(data + "/config-node.toml"));
    EXPECT_FALSE(fs::exists(data + "/node.log"));

    // The README's way back: IPv6 on for the loopback alone.
    ASSERT_NO_FATAL_FAILURE(setLoopbackIPv6Disabled(false));
    RunResult on = smoke(data, config);
    EXPECT_EQ(on.out, "PASS: bundled node RPC, genesis, peer count, block count; stopping\n") << on.err;
    EXPECT_EQ(on.exitCode, 0);
}

}  // namespace
}  // namespace orvek::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Done before any thread exists, so the children inherit the namespace too.
    const std::string where = " (run as root: an ordinary machine, or scripts/in-fresh-debian)";
    if (::unshare(CLONE_NEWNET) != 0) {
        orvek::test::noNamespace = std::string("no network namespace of our own: ") + std::strerror(errno) + where;
    } else {
        // A new namespace's loopback starts down, without 127.0.0.1 or ::1.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
            (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) != 0))
            orvek::test::noNamespace = std::string("the loopback cannot be brought up: ") + std::strerror(errno) + where;
        if (fd >= 0) ::close(fd);
    }
    return RUN_ALL_TESTS();
}
