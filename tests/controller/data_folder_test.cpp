// What another program or user may have put in the data folder: links, FIFOs, opened-up modes, a
// folder that is not private. Nothing is written through a link, nothing blocks the loop, and every
// refusal names the file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "controller_fixture.h"

namespace orvek::fake {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DataFolderTest : public ControllerTest {
protected:
    // A file outside the data folder that a link in it points to.
    std::string victim() const { return root + "/victim"; }

    // Done with one application process on these folders, ready for the next.
    void endApplication() {
        app.reset();
        desktop.statusItem.reset();
        dialogs.alerts.clear();
        fs::remove_all(data);
    }

    // The launch's alert text, or empty when the launch went on.
    std::string launchFailure() {
        launch();
        loop.runUntilIdle();
        return dialogs.alerts.empty() ? std::string() : dialogs.alerts[0].second;
    }
};

TEST_F(DataFolderTest, TheLockIsNeverALinkOrAFifo) {
    struct Case {
        const char* name;
        void (*plant)(const std::string& lock, const std::string& victim);
        const char* says;
    };
    const Case cases[] = {
        {"dangling link", [](const std::string& lock, const std::string& victim) { fs::create_symlink(victim, lock); },
         ": a link; links are not followed here"},
        {"link to a file", [](const std::string& lock, const std::string& victim) {
             writeText(victim, "keep\n");
             fs::create_symlink(victim, lock);
         }, ": a link; links are not followed here"},
        {"FIFO", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        c.plant(dataFile("app.lock"), victim());
        const bool victimExisted = fs::exists(victim());

        EXPECT_EQ(launchFailure(), dataFile("app.lock") + c.says);
        EXPECT_TRUE(processes.attempts().empty());
        EXPECT_EQ(fs::exists(victim()), victimExisted) << "nothing is created at the link's target";
        if (victimExisted) {
            EXPECT_EQ(readText(victim()), "keep\n");
        }

        endApplication();
        fs::remove(victim());
    }
}

TEST_F(DataFolderTest, AFolderOthersMayChangeIsRefusedAndOneOthersMayReadIsMadePrivate) {
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    EXPECT_EQ(launchFailure(), "The data folder " + data +
                                   " can be changed by other users. Make it private (chmod 700) first.");
    EXPECT_TRUE(processes.attempts().empty());
    EXPECT_FALSE(fs::exists(dataFile("app.lock"))) << "refused before anything is put in it";
    EXPECT_EQ(modeOf(data), 0777) << "what the person must decide is left to them";
    app.reset();
    desktop.statusItem.reset();
    dialogs.alerts.clear();

    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    EXPECT_EQ(launchFailure(), "");
    EXPECT_EQ(modeOf(data), 0700);
    EXPECT_EQ(processes.children().size(), 1u);
}

TEST_F(DataFolderTest, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    EXPECT_EQ(launchFailure(), "The data folder " + data + " belongs to another user.");
    EXPECT_TRUE(processes.attempts().empty());
}

// A link in place of the node's log once took the node's output into the file it pointed to (a
// shell's start-up file); a FIFO there froze the application in open().
TEST_F(DataFolderTest, TheNodeLogIsNeverALinkOrAFifoAndIsKeptPrivate) {
    struct Case {
        const char* name;
        bool fifo;
        const char* says;
    };
    const Case cases[] = {
        {"link", false, ": a link; links are not followed here"},
        {"FIFO", true, ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        writeText(victim(), "# the victim's file\n");
        if (c.fifo)
            ASSERT_EQ(::mkfifo(dataFile("node.log").c_str(), 0600), 0);
        else
            fs::create_symlink(victim(), dataFile("node.log"));
        processes.writeOnLaunch("node output\n");

        launch();
        loop.runUntilIdle();
        EXPECT_EQ(app->status, dataFile("node.log") + c.says);
        EXPECT_TRUE(processes.attempts().empty());
        EXPECT_EQ(readText(victim()), "# the victim's file\n");

        endApplication();
    }

    // A log of ours that was opened up to everybody is made private again.
    fs::create_directories(data);
    writeText(dataFile("node.log"), "earlier\n", 0666);
    launch();
    loop.runUntilIdle();
    EXPECT_EQ(app->status, "Starting…");
    EXPECT_EQ(modeOf(dataFile("node.log")), 0600);
    EXPECT_EQ(readText(dataFile("node.log")), "earlier\nnode output\n");
}

TEST_F(DataFolderTest, TheRuntimeLogIsNeverALinkOrAFifoAndIsKeptPrivate) {
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        writeText(victim(), "# the victim's file\n");
        if (fifo)
            ASSERT_EQ(::mkfifo(dataFile("connectivity.log").c_str(), 0600), 0);
        else
            fs::create_symlink(victim(), dataFile("connectivity.log"));
        processes.writeOnLaunch("output\n");

        launchRunning();
        EXPECT_FALSE(runtime());
        EXPECT_EQ(app->networkStatus, "Connectivity unavailable; retrying");
        EXPECT_EQ(readText(victim()), "# the victim's file\n");

        endApplication();
    }

    fs::create_directories(data);
    writeText(dataFile("connectivity.log"), "", 0644);
    launchRunning();
    EXPECT_TRUE(runtime());
    EXPECT_EQ(modeOf(dataFile("connectivity.log")), 0600);
}

}  // namespace
}  // namespace orvek::fake
