// A data folder on a file system with no room left: the built application in smoke-test mode while
// it writes the node's configuration, and the announcement key's creation. Each case gets a small
// tmpfs of its own, mounted in this process's own mount namespace so that nothing outlives it; where
// mounting is not allowed (not root, no namespaces) the cases are skipped and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "directory/announcement_key.h"
#include "test_support.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string cannotMount;  // why not, when mounting is not possible here

const std::string previousNode = "[node]\n# the configuration of the last run\n";
const std::string previousRpc = "address = \"::1\"\n# the last run's\n";

class FullDisk {
public:
    FullDisk() : data_(temp_.path() + "/data") {
        fs::create_directory(data_);
        // Few inodes, so that running out of them is quick too.
        mounted_ = ::mount("tmpfs", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,nr_inodes=64,mode=0700") == 0;
        if (!mounted_) ADD_FAILURE() << "mount: " << std::strerror(errno);
    }
    ~FullDisk() {
        if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    }
    const std::string& data() const { return data_; }
    std::string file(const char* name) const { return data_ + "/" + name; }

    // Writes a filler file until the file system refuses another byte.
    void fillBytes() {
        const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        // Down to the last byte, in case the last write was short.
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
    }
    // Creates empty files until no inode is left.
    void fillInodes() {
        ASSERT_TRUE(fs::create_directory(file("inodes")));
        for (int i = 0;; ++i) {
            const int fd = ::open((file("inodes") + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                EXPECT_EQ(errno, ENOSPC);
                return;
            }
            ::close(fd);
        }
    }
    void makeRoom() {
        fs::remove_all(file("filler"));
        fs::remove_all(file("inodes"));
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(data_))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path().filename());
        return found;
    }

private:
    TempDir temp_;
    std::string data_;
    bool mounted_ = false;
};

RunResult smoke(const std::string& data, const std::string& config) {
    return run(buildDir() + "/bin/orvek-menu-node", {"--smoke-test"},
               {{"ORVEK_APP_DATA", data}, {"XDG_CONFIG_HOME", config}, {"ORVEK_DIRECTORY_URL", std::nullopt}}, 90s);
}

struct Case {
    const char* name;
    bool inodes;     // out of inodes rather than bytes
    bool lockThere;  // the lock file is left from an earlier run
    const char* failingFile;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DiskFullSmoke : public ::testing::TestWithParam<Case> {};

TEST_P(DiskFullSmoke, SaysSoAndLeavesThePreviousConfigurationWhole) {
    if (!cannotMount.empty()) GTEST_SKIP() << cannotMount;
    const Case& c = GetParam();
    FullDisk disk;
    writeFile(disk.file("config-node.toml"), previousNode);
    writeFile(disk.file("config-rpc.toml"), previousRpc);
    if (c.lockThere) writeFile(disk.file("app.lock"), "");
    if (c.inodes) {
        disk.fillInodes();
    } else {
        disk.fillBytes();
    }

    TempDir config;
    RunResult r = smoke(disk.data(), config.path());
    const std::string failure = "FAIL: " + disk.file(c.failingFile) + ": No space left on device\n";
    EXPECT_NE(r.out.find(failure), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readFile(disk.file("config-node.toml")), previousNode);
    EXPECT_EQ(readFile(disk.file("config-rpc.toml")), previousRpc);
    EXPECT_EQ(fileMode(disk.file("config-node.toml")), 0600u);
    EXPECT_TRUE(disk.temporaries().empty()) << disk.temporaries().front();
    EXPECT_FALSE(fs::exists(disk.file("node.log")));

    // With room again, the next launch writes its configuration and passes.
    disk.makeRoom();
    RunResult again = smoke(disk.data(), config.path());
    EXPECT_EQ(again.out, "PASS: bundled node RPC, genesis, peer count, block count; stopping\n") << again.err;
    EXPECT_NE(readFile(disk.file("config-node.toml")), previousNode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskFullSmoke,
    ::testing::Values(Case{"NoBytes", false, true, "config-node.toml"}, Case{"NoInodes", true, true, "config-node.toml"},
                      // The lock itself cannot be made: no other copy is running, and the text must not say so.
                      Case{"NoInodeForTheLock", true, false, "app.lock"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(DiskFullKey, IsNeverLeftHalfMadeAndIsCreatedOnceThereIsRoom) {
    if (!cannotMount.empty()) GTEST_SKIP() << cannotMount;
    FullDisk disk;
    const std::string keyFile = disk.file("announcement-key.raw");
    for (bool inodes : {false, true}) {
        SCOPED_TRACE(inodes ? "no inodes" : "no bytes");
        if (inodes) {
            disk.fillInodes();
        } else {
            disk.fillBytes();
        }
        auto key = loadAnnouncementKey(disk.data());
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().description, keyFile + ": No space left on device");
        EXPECT_FALSE(fs::exists(fs::symlink_status(keyFile)));
        EXPECT_TRUE(disk.temporaries().empty()) << disk.temporaries().front();
        disk.makeRoom();
    }

    auto made = loadAnnouncementKey(disk.data());
    ASSERT_TRUE(made.ok()) << made.error().description;
    const std::string seed = readFile(keyFile);
    EXPECT_EQ(seed.size(), 32u);
    EXPECT_EQ(fileMode(keyFile), 0600u);

    // A full disk later changes nothing about the key that is there.
    disk.fillBytes();
    auto loaded = loadAnnouncementKey(disk.data());
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    EXPECT_EQ((*loaded)->publicKey(), (*made)->publicKey());
    EXPECT_EQ(readFile(keyFile), seed);
}

}  // namespace
}  // namespace orvek::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A mount namespace of our own (the process has no other thread yet), private all the way down,
    // so that the test's mounts are seen by nobody else and go away with it.
    // Said when skipping, so that whoever reads it knows where these tests do run.
    const std::string where =
        " (run as root where / is a mount point: an ordinary machine, or scripts/in-fresh-debian)";
    if (::unshare(CLONE_NEWNS) != 0)
        orvek::test::cannotMount = std::string("no mount namespace of our own: ") + std::strerror(errno) + where;
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        orvek::test::cannotMount = std::string("mounts cannot be made private: ") + std::strerror(errno) + where;
    return RUN_ALL_TESTS();
}
