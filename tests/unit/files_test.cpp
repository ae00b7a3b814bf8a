#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/files.h"

namespace orvek {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvek-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::string root;
    FileManager fm;
};

TEST_F(FilesTest, CreatesMissingParentsWithExactModeDespiteUmask) {
    const mode_t old = ::umask(0022);
    const std::string nested = root + "/a/b/c";
    ASSERT_TRUE(fm.createDirectories(nested, 0700).ok());
    EXPECT_EQ(modeOf(root + "/a"), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_TRUE(fm.createDirectories(nested, 0700).ok());
    ::umask(old);
}

TEST_F(FilesTest, AFileInTheWayOfAFolderIsAFailureWithItsPath) {
    ASSERT_TRUE(fm.writeFileAtomically(root + "/file", "x", 0600).ok());
    Status s = fm.createDirectories(root + "/file/sub", 0700);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().description.find(root + "/file"), std::string::npos);
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporary) {
    const std::string path = root + "/config.toml";
    ASSERT_TRUE(fm.writeFileAtomically(path, "first", 0644).ok());
    ASSERT_TRUE(fm.writeFileAtomically(path, "second", 0600).ok());
    EXPECT_EQ(*fm.readFile(path), "second");
    EXPECT_EQ(modeOf(path), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, LeftoverTemporariesOfTheNamedFilesGoAndNothingElse) {
    const std::vector<std::string> leftovers = {".config-node.toml.tmp-123", ".announcement-key.raw.tmp-0a1b"};
    const std::vector<std::string> kept = {"config-node.toml", ".config-node.toml.tmp-", ".other.tmp-1",
                                           "config-node.toml.tmp-1", ".config-node.toml.tmp-link"};
    for (const std::string& name : leftovers) ASSERT_TRUE(fm.createFile(root + "/" + name, 0600).ok());
    for (const std::string& name : kept) {
        if (name.ends_with("link")) {
            // A link is never followed nor removed: it is not one of our temporaries.
            ASSERT_EQ(::symlink("config-node.toml", (root + "/" + name).c_str()), 0);
        } else {
            ASSERT_TRUE(fm.createFile(root + "/" + name, 0600).ok());
        }
    }
    fm.removeLeftoverTemporaries(root, {"config-node.toml", "announcement-key.raw"});
    for (const std::string& name : leftovers) EXPECT_FALSE(fm.exists(root + "/" + name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fm.exists(root + "/" + name)) << name;
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsAndLeavesNothing) {
    Status s = fm.writeFileAtomically(root + "/missing/x", "data", 0600);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(fm.exists(root + "/missing"));
}

TEST_F(FilesTest, OpenedForWritingAppendsAndIsCloseOnExec) {
    const std::string path = root + "/node.log";
    ASSERT_TRUE(fm.createFile(path, 0600).ok());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(fm.createFile(path, 0600).ok());
    for (const char* text : {"one\n", "two\n"}) {
        Result<FileHandle> h = fm.openForWriting(path);
        ASSERT_TRUE(h.ok());
        EXPECT_TRUE(::fcntl(h->fd(), F_GETFD) & FD_CLOEXEC);
        ASSERT_TRUE(fm.seekToEnd(*h, path).ok());
        ASSERT_EQ(::write(h->fd(), text, 4), 4);
    }
    EXPECT_EQ(*fm.readFile(path), "one\ntwo\n");
    EXPECT_FALSE(fm.openForWriting(root + "/absent.log").ok());
}

}  // namespace
}  // namespace orvek
