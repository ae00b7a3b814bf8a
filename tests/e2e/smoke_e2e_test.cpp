// The installed binary against the development node: what a person or a CI job sees of a smoke test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built application as a real process and judges it from outside, by its output, its exit
// status, the files in the data folder and the processes that remain. SmokeTest gives a test its
// folders; smoke() points the application at them and waits for the end. A test that changes a
// resource must call copyTree() first, after which app() names the copy. Tests that act in mid-run
// start a Child themselves and wait for a sign of the node before sending a signal. Ports 18675 to
// 18677 are fixed, so these tests cannot share a network with another node or with each other at
// the same time.
const std::string passLine = "PASS: bundled node RPC, genesis, peer count, block count; stopping\n";

// Backslashes are doubled before quotes are escaped. For a\b"c the first pass gives a\\b"c and the
// second a\\b\"c. In the other order the backslash added before the quote would itself be doubled,
// and the quote would end the TOML string early.
std::string escapeToml(const std::string& path) {
    std::string doubled;
    for (char c : path) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::string out;
    for (char c : doubled) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
}

// Cuts the value out of the manifest as plain text, from just after the key to the next quote.
// This relies on the key being present and written with exactly one space after its colon.
std::string representative() {
    const std::string manifest = readFile(resourcesDir() + "/orvek-alpha.json");
    const std::string key = "\"representative\": \"";
    const auto start = manifest.find(key) + key.size();
    return manifest.substr(start, manifest.find('"', start) - start);
}

// Processes whose command line mentions the folder: a node left behind would show up here.
std::vector<pid_t> processesUsing(const std::string& folder) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the entries of /proc named entirely in digits are processes; the test also keeps
        // std::stoi below from meeting a name it cannot convert.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        // The arguments are separated by NUL bytes, so a folder with a space in its name is still
        // found whole within one argument. A process that ends between the listing and this read
        // yields empty text and is not counted.
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text.find(folder) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

class SmokeTest : public ::testing::Test {
protected:
    std::string app() const { return tree.empty() ? buildDir() + "/bin/orvek-menu-node" : tree + "/bin/orvek-menu-node"; }
    // Two levels that the application has to create itself, the last with a space in its name.
    std::string dataFolder() const { return temp.path() + "/nested/data folder"; }

    RunResult smoke(std::map<std::string, std::optional<std::string>> env = {}, std::chrono::milliseconds timeout = 90s) {
        // emplace leaves an entry alone if the key is already there, so whatever a test passes in
        // env wins over these defaults.
        env.emplace("ORVEK_APP_DATA", dataFolder());
        env.emplace("XDG_CONFIG_HOME", temp.path() + "/config");
        env.emplace("ORVEK_DIRECTORY_URL", std::nullopt);
        RunResult r = run(app(), {"--smoke-test"}, env, timeout);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a result.
        EXPECT_FALSE(r.timedOut) << r.out << r.err;
        return r;
    }

    // A relocated copy of the application and its resources, to change one resource.
    void copyTree() {
        tree = temp.path() + "/tree";
        fs::create_directories(tree + "/bin");
        fs::create_directories(tree + "/lib");
        fs::copy(buildDir() + "/bin/orvek-menu-node", tree + "/bin/orvek-menu-node");
        // The target does not exist yet, so the recursive copy creates it with the contents of the
        // resources folder; its parent lib has to be there first.
        fs::copy(resourcesDir(), tree + "/lib/orvek-menu-node", fs::copy_options::recursive);
    }

    TempDir temp;
    std::string tree;
};

TEST_F(SmokeTest, ReadyNodePassesWithExactConfigurationAndNothingLeftBehind) {
    const auto started = std::chrono::steady_clock::now();
    RunResult r = smoke();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.out, passLine);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Far less than the forty seconds a failing run takes, so a pass that came only near the
    // deadline would be noticed.
    EXPECT_LT(elapsed, 20s);

    EXPECT_EQ(fileMode(dataFolder()), 0700u);
    EXPECT_EQ(fileMode(temp.path() + "/nested"), 0700u);
    // The whole file is compared, so the order of the keys and the missing newline at the end
    // count too. The representative and the RPC path are taken from the resources in use, the path
    // with its symbolic links resolved.
    const std::string expectedNode =
        "[node]\nenable_upnp = false\npeering_port = 18675\nenable_voting = false\n"
        "preconfigured_peers = [\"127.0.0.1\", \"directory.orvek.network\"]\nallow_local_peers = true\n"
        "preconfigured_representatives = [\"" + representative() + "\"]\nonline_weight_minimum = \"1\"\n"
        "io_threads = 2\nnetwork_threads = 2\nwork_threads = 1\nsignature_checker_threads = 1\n"
        "bootstrap_connections = 2\nbootstrap_connections_max = 8\n[node.ipc.tcp]\nenable = true\n"
        "address = \"::1\"\nport = 18677\n[rpc]\nenable = true\n[rpc.child_process]\nenable = false\n"
        "rpc_path = \"" + escapeToml(fs::canonical(resourcesDir()).string() + "/orvek-rpc") + "\"";
    EXPECT_EQ(readFile(dataFolder() + "/config-node.toml"), expectedNode);
    EXPECT_EQ(readFile(dataFolder() + "/config-rpc.toml"),
              "address = \"::1\"\nport = 18676\nenable_control = false\n[process]\nio_threads = 2\n"
              "ipc_address = \"::1\"\nipc_port = 18677\nnum_ipc_connections = 2");
    for (const char* name : {"config-node.toml", "config-rpc.toml", "node.log", "app.lock"})
        EXPECT_EQ(fileMode(dataFolder() + "/" + name), 0600u) << name;
    EXPECT_TRUE(processesUsing(dataFolder()).empty());

    // The log keeps every run's output, one after the other.
    const std::string firstLog = readFile(dataFolder() + "/node.log");
    // Without this the comparison of the two logs would prove nothing, as an empty text is a
    // prefix of any other.
    EXPECT_FALSE(firstLog.empty());
    RunResult second = smoke();
    EXPECT_EQ(second.out, passLine);
    const std::string bothLogs = readFile(dataFolder() + "/node.log");
    EXPECT_EQ(bothLogs.substr(0, firstLog.size()), firstLog);
    EXPECT_GT(bothLogs.size(), firstLog.size());
}

TEST_F(SmokeTest, SlowNodeStillPassesOnceItAnswers) {
    // With checks a second apart, a delay of 3.5 seconds makes the early ones fail; they must not
    // decide the result.
    RunResult r = smoke({{"ORVEK_DEVNODE_READY_DELAY_MS", "3500"}});
    EXPECT_EQ(r.out, passLine);
    EXPECT_EQ(r.exitCode, 0);
}

// A listener on one port of the three, the way another node would hold it.
class PortHolder {
public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets the port be bound while old connections on it are still in TIME_WAIT. On Linux it
        // does not allow a second listener, so the port really is held.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        // The wildcard address conflicts with a later bind to ::1 on the same port.
        a.sin6_addr = in6addr_any;
        // A constructor cannot use ASSERT, so the result is kept for the test to check through
        // ok().
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(SmokeTest, BusyPortIsNamedAndNothingIsRewritten) {
    for (int port : {18675, 18676, 18677}) {
        SCOPED_TRACE(port);
        fs::create_directories(dataFolder());
        writeFile(dataFolder() + "/config-node.toml", "edited by hand");
        // Lives for one round of the loop, so that each run finds exactly one port taken.
        PortHolder holder(port);
        ASSERT_TRUE(holder.ok());
        RunResult r = smoke();
        const std::string message = "Port " + std::to_string(port) + " is in use. Stop the other node first.";
        EXPECT_EQ(r.out, "Node start: " + message + "\nFAIL: " + message + "\n");
        EXPECT_EQ(r.exitCode, 1);
        // The ports are checked before the configuration is written and before the log is made, so
        // a refused start leaves the folder's contents as they were.
        EXPECT_EQ(readFile(dataFolder() + "/config-node.toml"), "edited by hand");
        EXPECT_FALSE(fs::exists(dataFolder() + "/node.log"));
    }
}

TEST_F(SmokeTest, SecondInstanceOnTheSameDataFolderFails) {
    fs::create_directories(dataFolder());
    // A flock lock belongs to the open file description, so the one taken here stands against the
    // application's own open of the same file.
    const int fd = ::open((dataFolder() + "/app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r = smoke();
    EXPECT_EQ(r.out, "FAIL: Orvek Node is already running with this data folder.\n");
    EXPECT_EQ(r.exitCode, 1);
    ::close(fd);

    // The lock lives with its holder, not the file: the leftover file is reused.
    RunResult after = smoke();
    EXPECT_EQ(after.out, passLine);
}

TEST_F(SmokeTest, BrokenManifestIsALaunchFailure) {
    copyTree();
    const std::string manifest = tree + "/lib/orvek-menu-node/orvek-alpha.json";
    struct Case {
        const char* content;  // nullptr: the file is missing
        const char* mentions;
    };
    const Case cases[] = {{nullptr, "No such file or directory"}, {"{\"network\": ", "not valid JSON"},
                          {"[1, 2]", "not a JSON object"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mentions);
        // Removing comes first in each round: it produces the missing-file case, and it does no
        // harm when the file is already gone.
        fs::remove(manifest);
        if (c.content) writeFile(manifest, c.content, 0644);
        RunResult r = smoke();
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the text.
        EXPECT_EQ(r.out.rfind("FAIL: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("orvek-alpha.json"), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_FALSE(fs::exists(dataFolder() + "/node.log"));
    }
}

TEST_F(SmokeTest, RelocatedTreeWritesItsOwnRpcPath) {
    copyTree();
    RunResult r = smoke();
    EXPECT_EQ(r.out, passLine);
    // The path must follow the binary that was started: the copy has to name the RPC program
    // beside it, not the one in the build folder.
    EXPECT_NE(readFile(dataFolder() + "/config-node.toml").find("rpc_path = \"" + tree + "/lib/orvek-menu-node/orvek-rpc\""),
              std::string::npos);
}

TEST_F(SmokeTest, AnyNodeHonouringTheContractCanBeBundled) {
    copyTree();
    const std::string node = tree + "/lib/orvek-menu-node/orvek-node";
    // fs::copy refuses to overwrite an existing file, so the bundled node has to go first.
    fs::remove(node);
    fs::copy(ORVEK_MINIMAL_NODE, node);
    RunResult r = smoke();
    EXPECT_EQ(r.out, passLine) << r.err;
    EXPECT_EQ(r.exitCode, 0);
    // These are the replacement's own words, which show that it was the node that ran and that it
    // was stopped with SIGINT.
    EXPECT_NE(readFile(dataFolder() + "/node.log").find("minimal node: stopped on SIGINT"), std::string::npos);
}

TEST_F(SmokeTest, UntrustworthyDirectorySettingIsRefusedBeforeAnythingIsCreated) {
    RunResult r = smoke({{"ORVEK_DIRECTORY_URL", "http://directory.example.org"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind("FAIL: ORVEK_DIRECTORY_URL", 0), 0u) << r.out;
    // The setting is checked before the data folder is made, so a refusal leaves no trace on disk.
    EXPECT_FALSE(fs::exists(dataFolder()));
}

// Each of these gets forty checks, a second apart, before it may fail.
TEST_F(SmokeTest, NodeThatCrashesFailsWithItsExitStatus) {
    RunResult r = smoke({{"ORVEK_DEVNODE_CRASH_AFTER_MS", "0"}, {"ORVEK_DEVNODE_CRASH_STATUS", "3"}});
    EXPECT_EQ(r.out, "FAIL: node did not become ready: Stopped (exit 3)\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(SmokeTest, NodeOfAnotherGenesisFails) {
    RunResult r = smoke({{"ORVEK_DEVNODE_GENESIS_SOURCE", "0000000000000000000000000000000000000000000000000000000000000000"}});
    EXPECT_EQ(r.out, "FAIL: node did not become ready: Starting / RPC unavailable\n");
    EXPECT_EQ(r.exitCode, 1);
    // A failed verdict has to stop the node as thoroughly as a pass does.
    EXPECT_TRUE(processesUsing(dataFolder()).empty());
}

TEST_F(SmokeTest, NodeAnsweringErrorsFails) {
    RunResult r = smoke({{"ORVEK_DEVNODE_RPC_FAULT", "500"}});
    // An error reply counts the same as no reply, hence the same text as for an RPC that cannot be
    // reached.
    EXPECT_EQ(r.out, "FAIL: node did not become ready: Starting / RPC unavailable\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(SmokeTest, InterruptedApplicationStopsItsNodeOnceAndWaitsForIt) {
    // Built by hand because smoke() would return only after the end. The node's delay of 60
    // seconds outlasts both 10-second waits below, so no result line can come before the
    // interrupt.
    std::map<std::string, std::optional<std::string>> env{{"ORVEK_APP_DATA", dataFolder()},
                                                          {"XDG_CONFIG_HOME", temp.path() + "/config"},
                                                          {"ORVEK_DEVNODE_READY_DELAY_MS", "60000"}};
    Child child = Child::start(app(), {"--smoke-test"}, env);
    // Only a node that has set up its own signal handling can say it received the interrupt.
    const std::string log = dataFolder() + "/node.log";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(log) && readFile(log).find("ports bound") != std::string::npos; }, 10s));
    // The log has already shown the node at work, so the list of children is not empty here.
    const pid_t node = childrenOf(child.pid()).front();
    child.signal(SIGINT);
    std::optional<RunResult> r = child.waitFor(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exitCode, 1);
    EXPECT_EQ(r->out, "");
    // Signal 0 delivers nothing and only asks whether the process exists. An exited node that
    // nobody had waited for would still count as existing.
    EXPECT_NE(::kill(node, 0), 0);
    EXPECT_NE(readFile(dataFolder() + "/node.log").find("SIGINT"), std::string::npos);
}

TEST_F(SmokeTest, KilledApplicationTakesItsNodeWithIt) {
    std::map<std::string, std::optional<std::string>> env{{"ORVEK_APP_DATA", dataFolder()},
                                                          {"XDG_CONFIG_HOME", temp.path() + "/config"},
                                                          {"ORVEK_DEVNODE_READY_DELAY_MS", "60000"}};
    Child child = Child::start(app(), {"--smoke-test"}, env);
    ASSERT_TRUE(waitUntil([&] { return !childrenOf(child.pid()).empty(); }, 10s));
    // SIGKILL cannot be caught, so the application gets no chance to interrupt its node; the node
    // has to go without being told by it.
    child.signal(SIGKILL);
    ASSERT_TRUE(child.waitFor(5s).has_value());
    EXPECT_TRUE(waitUntil([&] { return processesUsing(dataFolder()).empty(); }, 5s));

    // Passing again needs the lock and all three ports to be free, so nothing of the killed run
    // can still be holding them.
    RunResult next = smoke();
    EXPECT_EQ(next.out, passLine);
}

}  // namespace
}  // namespace orvek::test
