/*
 * Checks FileManager on the real file system, where modes, links and refusals are the kernel's
 * own. Each test gets an empty folder below /tmp, works in it through fm, and compares both the
 * returned Status or Result and what stat, fcntl and the folder's contents show. The tests on the
 * data folder plant links, FIFOs and loose modes, and expect either a refusal that changes nothing
 * or the mode set back. Two tests change the umask, which belongs to the whole process, and put it
 * back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <vector>

#include "platform/files.h"

namespace orvek {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvek-files-XXXXXX";
        // mkdtemp writes the chosen name over the X's, hence an array and not a pointer to a
        // literal. root is set only once the folder exists.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    // Follows links, so a link shows its target's mode. The mask drops the file type but keeps the
    // sticky bit, which the 01777 case needs. If stat fails, the check fails and the zeroed struct
    // gives 0.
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
    // The second write asks for another mode, which shows that the mode comes from the call and
    // not from the file it replaces.
    ASSERT_TRUE(fm.writeFileAtomically(path, "second", 0600).ok());
    EXPECT_EQ(*fm.readFile(path), "second");
    EXPECT_EQ(modeOf(path), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, LeftoverTemporariesOfTheNamedFilesGoAndNothingElse) {
    const std::vector<std::string> leftovers = {".config-node.toml.tmp-123", ".announcement-key.raw.tmp-0a1b"};
    // Near misses of the pattern, which is a dot, a listed name, ".tmp-" and at least one more
    // character: the file itself, nothing after the dash, a name not listed, no leading dot, and a
    // link.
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
    // Each pass opens the file anew, so the second text has to land after the first, not over it.
    // Both are 4 bytes long, the count write must return.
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

// What another program may put at a name in the data folder: the opens of the data folder's files
// refuse it without following and without blocking, and name the file.
TEST_F(FilesTest, DataFolderOpensRefuseLinksAndAnythingButARegularFileWithoutBlocking) {
    const std::string path = root + "/node.log";
    const std::string victim = root + "/victim";
    struct Case {
        const char* name;
        void (*plant)(const std::string& path, const std::string& victim);
        std::string says;
    };
    const std::string link = ": a link; links are not followed here";
    const Case cases[] = {
        {"link to a file", [](const std::string& p, const std::string& v) {
             std::filesystem::remove(v);
             // Leaves an empty file, so a size of 0 after the opens shows that nothing was written
             // through the link.
             ASSERT_EQ(::close(::open(v.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
             ASSERT_EQ(::symlink(v.c_str(), p.c_str()), 0);
         }, link},
        {"dangling link", [](const std::string& p, const std::string& v) {
             // With no target, an open with O_CREAT that followed the link would create the
             // victim, and the check after the opens would see it.
             std::filesystem::remove(v);
             ASSERT_EQ(::symlink(v.c_str(), p.c_str()), 0);
         }, link},
        {"link to a device", [](const std::string& p, const std::string&) {
             ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0);
         }, link},
        {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         ": not a regular file"},
        {"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.plant(path, victim);
        const bool victimExisted = std::filesystem::exists(victim);
        // A blocking open of a FIFO for only writing or only reading waits for the other end, and
        // none comes here, so such an open would hang the test rather than fail it.
        for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT, O_RDONLY}) {
            Result<FileHandle> opened = fm.openRegularFile(path, flags, 0600);
            ASSERT_FALSE(opened.ok());
            // A folder opened for reading gets past open() and is refused by its kind instead.
            if (std::string(c.name) != "folder" || flags != O_RDONLY) {
                EXPECT_EQ(opened.error().description, path + c.says);
            }
        }
        Result<std::string> read = fm.readRegularFile(path, 1024);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(std::filesystem::exists(victim), victimExisted) << "nothing is created through a link";
        if (victimExisted) {
            EXPECT_EQ(std::filesystem::file_size(victim), 0u) << "nothing is written through a link";
        }
    }
}

TEST_F(FilesTest, DataFolderFilesOfOursAreSetBackToTheirModeAndReadOnlyUpToALimit) {
    const std::string path = root + "/node.log";
    const mode_t old = ::umask(0077);
    Result<FileHandle> created = fm.openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    ::umask(old);
    // The umask is already back by now, as a failed assertion leaves the test at once and would
    // carry 0077 into the next ones.
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(::fcntl(created->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(created->fd(), F_GETFL) & O_NONBLOCK) << "a child's output must block as a file does";
    ASSERT_EQ(::write(created->fd(), "one\n", 4), 4);
    created->close();

    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // open() uses its mode only when it creates a file, so for one that exists the 0666 has to be
    // taken back to 0600 separately.
    Result<FileHandle> appended = fm.openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_TRUE(appended.ok());
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_EQ(::write(appended->fd(), "two\n", 4), 4);
    // The limit is inclusive: the two lines make 8 bytes, which a limit of 8 lets through, while 7
    // gives an error and not a shortened text.
    EXPECT_EQ(*fm.readRegularFile(path, 8), "one\ntwo\n");
    Result<std::string> over = fm.readRegularFile(path, 7);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().description, path + ": File too large");

    // A configuration file's mode is set without following a link to somebody else's file.
    ASSERT_EQ(::symlink(path.c_str(), (root + "/config-node.toml").c_str()), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_FALSE(fm.setPermissions(root + "/config-node.toml", 0600).ok());
    EXPECT_EQ(modeOf(path), 0644u);
}

TEST_F(FilesTest, ALogPastItsLimitIsMovedAsideOnceAndOnlyTheLastOneMovedIsKept) {
    const std::string path = root + "/node.log";
    const std::string older = path + ".1";
    auto append = [&](const char* text) {
        Result<FileHandle> log = fm.openLog(path, 8);
        ASSERT_TRUE(log.ok()) << log.error().description;
        EXPECT_TRUE(::fcntl(log->fd(), F_GETFD) & FD_CLOEXEC);
        ASSERT_EQ(::write(log->fd(), text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    };
    append("1234");
    append("5678");
    EXPECT_EQ(*fm.readFile(path), "12345678") << "up to the limit, it grows";
    EXPECT_FALSE(std::filesystem::exists(older));

    // The size is looked at when the log is opened, not when it is written. At 8 bytes the file is
    // not past the limit of 8, so "9" still goes in; the next open finds 9 bytes, moves the file
    // to node.log.1, and "a" starts a new one.
    append("9");
    append("a");
    EXPECT_EQ(*fm.readFile(path), "a") << "past it, a new one begins";
    EXPECT_EQ(*fm.readFile(older), "123456789");

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The log holds 1 byte here, so all nine letters go in and make 10; only the open for "k"
    // moves it aside.
    append("bcdefghij");
    append("k");
    EXPECT_EQ(*fm.readFile(older), "abcdefghij") << "the older part is replaced";
    EXPECT_EQ(*fm.readFile(path), "k");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(older), 0600u);

    // Where the older part cannot go, the log grows on rather than the child losing its output.
    std::filesystem::remove(older);
    // A file cannot be renamed over a folder, so the move fails. truncate stretches the 1 byte to
    // 9, past the limit, and "l" added to the same file makes 10.
    ASSERT_EQ(::mkdir(older.c_str(), 0700), 0);
    ASSERT_EQ(::truncate(path.c_str(), 9), 0);
    append("l");
    EXPECT_EQ(std::filesystem::file_size(path), 10u);
    EXPECT_TRUE(std::filesystem::is_directory(older));

    // A link at the name is refused as every open in the data folder refuses it, and moves nothing.
    std::filesystem::remove_all(older);
    std::filesystem::remove(path);
    const std::string victim = root + "/victim";
    {
        std::ofstream(victim) << "somebody else's file, longer than the limit";
    }
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    Result<FileHandle> linked = fm.openLog(path, 8);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().description, path + ": a link; links are not followed here");
    // symlink_status looks at the name itself, so a link moved here would be noticed whatever it
    // points to.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(older)));
    EXPECT_EQ(std::filesystem::file_size(victim), 43u);
}

TEST_F(FilesTest, ADataFolderIsPrivateOrRefused) {
    const std::string folder = root + "/data";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        mode_t mode;
        bool accepted;
        mode_t after;
    };
    // What counts is a write bit for group or others, mode & 0022. 0755 gives 0, so the folder is
    // accepted and tightened to 0700; 0775 gives 0020 and is refused with its mode untouched. The
    // sticky bit of 01777 makes no difference.
    const Case cases[] = {
        {0700, true, 0700}, {0755, true, 0700}, {0750, true, 0700}, {0711, true, 0700},
        {0775, false, 0775}, {0777, false, 0777}, {0722, false, 0722}, {01777, false, 01777},
    };
    for (const Case& c : cases) {
        // The trace prints the mode in decimal: 0755 appears as 493.
        SCOPED_TRACE(std::to_string(c.mode));
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        Status made = fm.makeFolderPrivate(folder, 0700);
        EXPECT_EQ(made.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(made.error().description,
                      "The data folder " + folder + " can be changed by other users. Make it private (chmod 700) first.");
        }
        EXPECT_EQ(modeOf(folder), c.after);
    }
}

}  // namespace
}  // namespace orvek
