// Without a usable display the application says so in one line and ends with status 1; Qt would
// abort instead.
#include "linux/desktop/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "test_support.h"

namespace {

using orvek::desktop::choosePlatform;
using orvek::desktop::DisplayEnvironment;
using orvek::desktop::usablePlatforms;

// Two tests compare this for equality: choosePlatform gives it without a line end, and the
// application prints it with one newline added. A change of wording in the program has to be
// repeated here.
constexpr const char* noSessionLine =
    "orvek-menu-node: no desktop session (DISPLAY/WAYLAND_DISPLAY not set); run with --smoke-test to check the "
    "node without one";

// No X server listens on this display number here (the tests' own Xvfb sessions pick low numbers).
constexpr const char* deadDisplay = ":987";

// The two flags stand in for the outcome of probing, so this filter is tested without any display.
// The order asked for is kept, options after a colon stay with their platform (xcb:nomitshm), and
// empty entries are dropped: ";xcb;;" with X answering gives just xcb.
TEST(DisplayProbe, OnlyPlatformsWhoseDisplayAnswersAreTried) {
    struct Case {
        const char* requested;
        bool x11;
        bool wayland;
        std::vector<std::string> usable;
    };
    const Case cases[] = {
        {"xcb;wayland", true, true, {"xcb", "wayland"}},
        {"xcb;wayland", false, true, {"wayland"}},
        {"xcb;wayland", true, false, {"xcb"}},
        {"xcb;wayland", false, false, {}},
        {"wayland-egl;xcb:nomitshm", true, true, {"wayland-egl", "xcb:nomitshm"}},
        {"offscreen", false, false, {"offscreen"}},  // asked for by name, and nothing to probe
        {";xcb;;", true, false, {"xcb"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usablePlatforms(c.requested, c.x11, c.wayland), c.usable)
            << c.requested << " x11=" << c.x11 << " wayland=" << c.wayland;
    }
}

// Wayland first on sway only: elsewhere X keeps the tray's menu at the pointer and the XEmbed fallback.
TEST(DisplayProbe, SwayPrefersWaylandAndEveryOtherDesktopX) {
    // The name is compared without regard to case and as a whole entry of a colon-separated list:
    // "wlroots:sway" matches by its second entry, while "swayfx-ish" only begins with sway and
    // gets X first. Unset and empty both count as another desktop.
    const struct {
        std::optional<std::string> desktop;
        const char* platforms;
    } cases[] = {
        {"sway", "wayland;xcb"},        {"SWAY", "wayland;xcb"},         {"wlroots:sway", "wayland;xcb"},
        {"GNOME", "xcb;wayland"},       {"KDE", "xcb;wayland"},          {"XFCE", "xcb;wayland"},
        {"swayfx-ish", "xcb;wayland"},  {std::nullopt, "xcb;wayland"},   {"", "xcb;wayland"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvek::desktop::defaultPlatforms(c.desktop), c.platforms) << c.desktop.value_or("(unset)");
}

TEST(DisplayProbe, MissingOrUnreachableDisplaysAreNamedInOneLine) {
    orvek::test::TempDir runtime;

    // An empty platform list is how a failure is told; the problem then holds the line to show.
    EXPECT_EQ(choosePlatform({}).problem, noSessionLine);
    EXPECT_EQ(choosePlatform({}).platforms, "");

    const auto x11 = choosePlatform({.display = deadDisplay});
    EXPECT_EQ(x11.platforms, "");
    EXPECT_NE(x11.problem.find("DISPLAY=:987: "), std::string::npos) << x11.problem;
    EXPECT_NE(x11.problem.find("--smoke-test"), std::string::npos) << x11.problem;

    // The name is relative, so it is looked up in the runtime directory, which is new and holds no
    // such socket.
    const auto wayland = choosePlatform({.waylandDisplay = "wayland-orvek-test", .xdgRuntimeDir = runtime.path()});
    EXPECT_EQ(wayland.platforms, "");
    EXPECT_NE(wayland.problem.find("WAYLAND_DISPLAY=wayland-orvek-test: "), std::string::npos) << wayland.problem;

    // Searching backwards from position 0 can only match at the very start, so the second check is
    // a prefix test.
    for (const auto& choice : {x11, wayland}) {
        EXPECT_EQ(choice.problem.find('\n'), std::string::npos);
        EXPECT_EQ(choice.problem.rfind("orvek-menu-node: ", 0), 0u) << choice.problem;
    }
}

TEST(DisplayProbe, AWaylandSocketThatAnswersStillNeedsQtsWaylandPlugin) {
    orvek::test::TempDir runtime;
    const std::string path = runtime.path() + "/wayland-orvek-test";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, which keeps the path terminated. A path
    // too long for sun_path would be cut, and the socket would then not be at the path given to
    // choosePlatform.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept: the kernel completes a connection into the backlog, which is enough
    // for a probe that connects. The listener has to stay open until choosePlatform has returned.
    ASSERT_EQ(::listen(listener, 4), 0);

    const auto choice = choosePlatform({.waylandDisplay = path, .xdgRuntimeDir = runtime.path()});
    ::close(listener);
    // Either way the answer is usable: Qt is only asked for a platform it can load.
    if (choice.platforms.empty()) {
        EXPECT_NE(choice.problem.find("Qt's Wayland platform plugin is not installed"), std::string::npos)
            << choice.problem;
    } else {
        EXPECT_EQ(choice.platforms, "wayland");
    }
}

TEST(DisplayProbe, AnExplicitPlatformIsKeptWhenItNeedsNoDisplayOfItsOwn) {
    // With X dead, xcb falls out of the list and offscreen remains, so one unusable entry does not
    // fail the whole request.
    const auto choice = choosePlatform({.display = deadDisplay, .requestedPlatform = "xcb;offscreen"});
    EXPECT_EQ(choice.platforms, "offscreen");
}

TEST(DisplayProbe, TheApplicationEndsWithStatusOneAndItsLineInsteadOfQtsAbort) {
    const std::string app = std::string(ORVEK_BUILD_DIR) + "/bin/orvek-menu-node";
    orvek::test::TempDir home;
    struct Case {
        orvek::test::Environment env;
        std::string line;
    };
    const Case cases[] = {
        {{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, std::string(noSessionLine) + "\n"},
        {{{"DISPLAY", deadDisplay}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}},
         "orvek-menu-node: cannot open the desktop session (DISPLAY=:987: the X server does not accept a "
         "connection; QT_QPA_PLATFORM=xcb); run with --smoke-test to check the node without one\n"},
    };
    // Each case is copied because its environment is extended below.
    for (Case c : cases) {
        // Nothing may be created before the display is known to be there.
        c.env["ORVEK_APP_DATA"] = home.path() + "/data";
        c.env["XDG_CONFIG_HOME"] = home.path() + "/config";
        const auto result = orvek::test::run(app, {}, c.env, std::chrono::seconds(20));
        // An abort would end the process by a signal, so this tells a regular exit from Qt giving
        // up.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 1);
        // The whole of standard error is compared, so one extra warning from Qt fails the test
        // too.
        EXPECT_EQ(result.err, c.line);
        EXPECT_EQ(result.out, "");
        // A nonzero result means the data folder does not exist. Both cases share one home, so a
        // folder left by the first would fail the second as well.
        EXPECT_NE(::access((home.path() + "/data").c_str(), F_OK), 0);
    }
}

}  // namespace
