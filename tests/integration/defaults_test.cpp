#include "linux/user_defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "linux/paths.h"
#include "support.h"

namespace {

using orvek::linux_shell::JsonUserDefaults;
using orvek::linux_shell::resolveDataFolder;
using orvek::linux_shell::userDefaultsPath;
using Value = orvek::platform::UserDefaults::Value;
using Absent = orvek::platform::UserDefaults::Absent;
using OtherType = orvek::platform::UserDefaults::OtherType;

std::string describe(const Value& v) {
    if (std::holds_alternative<Absent>(v)) return "absent";
    if (std::holds_alternative<OtherType>(v)) return "other type";
    return std::get<bool>(v) ? "true" : "false";
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DefaultsTest : public ::testing::Test {
protected:
    itest::TempDir dir;
    std::string folder = dir / "config/orvek-menu-node";
    std::string file = folder + "/defaults.json";
};

TEST_F(DefaultsTest, BooleansSurviveIntoAnotherInstanceWithPrivatePermissions) {
    // A umask that would leave the folder and the file unusable: the modes must be set, not inherited.
    mode_t previous = ::umask(0277);
    JsonUserDefaults writer(file);
    writer.setBool("startAtLogin", true);
    writer.setBool("autoUpdate", false);
    ::umask(previous);

    JsonUserDefaults reader(file);
    EXPECT_EQ(describe(reader.read("startAtLogin")), "true");
    EXPECT_EQ(describe(reader.read("autoUpdate")), "false");
    EXPECT_EQ(describe(reader.read("neverSet")), "absent");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(dir / "config"), 0700u);

    writer.setBool("startAtLogin", false);
    EXPECT_EQ(describe(reader.read("startAtLogin")), "false");
}

TEST_F(DefaultsTest, ValuesOtherThanBooleansReadAsOtherType) {
    ASSERT_EQ(::mkdir((dir / "config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    itest::writeFile(file, R"({"number": 1, "text": "yes", "nothing": null, "list": [true], "flag": true})");
    JsonUserDefaults defaults(file);
    for (const char* key : {"number", "text", "nothing", "list"}) {
        EXPECT_EQ(describe(defaults.read(key)), "other type") << key;
    }
    EXPECT_EQ(describe(defaults.read("flag")), "true");

    // Writing one key keeps the others as they were.
    defaults.setBool("flag", false);
    EXPECT_EQ(describe(defaults.read("number")), "other type");
    EXPECT_EQ(describe(defaults.read("flag")), "false");
}

TEST_F(DefaultsTest, RemoveDeletesOneKeyAndWritesNothingWhenThereIsNothingToRemove) {
    JsonUserDefaults defaults(file);
    defaults.remove("anything");
    EXPECT_EQ(modeOf(dir / "config"), 0u) << "a remove without a file must not create anything";

    defaults.setBool("kept", true);
    defaults.setBool("dropped", true);
    defaults.remove("dropped");
    EXPECT_EQ(describe(defaults.read("dropped")), "absent");
    EXPECT_EQ(describe(defaults.read("kept")), "true");

    // Every write replaces the file, so an unchanged inode means no write happened.
    ino_t before = inodeOf(file);
    defaults.remove("dropped");
    EXPECT_EQ(inodeOf(file), before);
}

TEST_F(DefaultsTest, FileThatIsNotAJsonObjectReadsAsEmptyAndIsMovedAsideBeforeTheNextWrite) {
    for (std::string broken : {"{\"startAtLogin\": tru", "[true, false]", ""}) {
        SCOPED_TRACE(broken);
        itest::TempDir fresh;
        std::string path = fresh / "defaults.json";
        itest::writeFile(path, broken);
        JsonUserDefaults defaults(path);
        EXPECT_EQ(describe(defaults.read("startAtLogin")), "absent");
        defaults.remove("startAtLogin");
        EXPECT_EQ(itest::readFile(path), broken) << "nothing to remove, so nothing written";

        defaults.setBool("startAtLogin", true);
        EXPECT_EQ(itest::readFile(path + ".broken"), broken);
        EXPECT_EQ(describe(defaults.read("startAtLogin")), "true");
    }
}

// The file stays in the form earlier releases wrote and read: indented by four, keys in order, one
// line each, and a newline at the end.
TEST_F(DefaultsTest, TheFileKeepsTheFormEarlierReleasesWrote) {
    JsonUserDefaults defaults(file);
    defaults.setBool("startAtLogin", true);
    defaults.setBool("OrvekResumeAfterUpdate", false);
    EXPECT_EQ(itest::readFile(file), "{\n    \"OrvekResumeAfterUpdate\": false,\n    \"startAtLogin\": true\n}\n");
}

TEST(DefaultsPath, ConfigHomeCountsOnlyWhenAbsolute) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/xdg", "/home/u", "/xdg/orvek-menu-node/defaults.json"},
        {"/xdg/", "/home/u", "/xdg/orvek-menu-node/defaults.json"},
        {"relative/xdg", "/home/u", "/home/u/.config/orvek-menu-node/defaults.json"},
        {"", "/home/u", "/home/u/.config/orvek-menu-node/defaults.json"},
        {nullptr, "/home/u/", "/home/u/.config/orvek-menu-node/defaults.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(userDefaultsPath(c.xdg, c.home), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
}

// Only a regular file of settings size is read: a FIFO once held up every launch in open(), and a
// link to /dev/zero was read until memory ran out. Such a store reads as empty and is left as it is.
TEST_F(DefaultsTest, AStoreThatIsNoRegularFileOfSettingsSizeReadsAsEmptyWithoutBlocking) {
    struct Case {
        const char* name;
        void (*place)(const std::string& path);
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to an endless device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
        {"a megabyte", [](const std::string& p) {
             itest::writeFile(p, R"({"OrvekResumeAfterUpdate": false, "pad": ")" + std::string(1 << 20, ' ') + "\"}");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        c.place(file);
        JsonUserDefaults defaults(file);
        EXPECT_EQ(describe(defaults.read("OrvekResumeAfterUpdate")), "absent");
        defaults.remove("OrvekResumeAfterUpdate");
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size < (1 << 20)) << "left as it is";
    }
}

// A relative ORVEK_APP_DATA once reached the node and the runtime as given, which took it for a
// folder of their own; it stands for the same folder from wherever we were started.
TEST(DataFolderPath, ARelativeAppDataIsMadeAbsoluteAndAnAbsoluteOneIsKept) {
    const std::string here = std::filesystem::current_path().string();
    EXPECT_EQ(resolveDataFolder(std::string("my data/orvek"), std::nullopt, "/home/u"), here + "/my data/orvek");
    EXPECT_EQ(resolveDataFolder(std::string("/srv/orvek"), std::nullopt, "/home/u"), "/srv/orvek");
    EXPECT_EQ(resolveDataFolder(std::nullopt, std::string("/x/share"), "/home/u"), "/x/share/Orvek Menu Node");
}

}  // namespace
