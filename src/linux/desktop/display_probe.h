#pragma once
// Runs before QApplication exists. Qt aborts the process when its platform cannot be opened; the
// tray application instead says in one line what is missing and ends with status 1.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::desktop {

struct DisplayEnvironment {
    std::optional<std::string> display = std::nullopt;            // DISPLAY
    std::optional<std::string> waylandDisplay = std::nullopt;     // WAYLAND_DISPLAY
    std::optional<std::string> xdgRuntimeDir = std::nullopt;      // XDG_RUNTIME_DIR
    std::optional<std::string> requestedPlatform = std::nullopt;  // QT_QPA_PLATFORM
    std::optional<std::string> currentDesktop = std::nullopt;     // XDG_CURRENT_DESKTOP
    static DisplayEnvironment fromProcess();
};

struct PlatformChoice {
    std::string platforms;  // for QApplication's -platform option, in the order to try
    std::string problem;    // set instead when nothing can be opened: one line for standard error
};

// The platforms to try, in order, when QT_QPA_PLATFORM asks for none: X first ("xcb;wayland"), as only
// there can a tray click open the menu at the pointer and only there is the XEmbed tray a fallback;
// Wayland first on sway, whose bars draw the tray's menu themselves and whose Xwayland draws an X
// window at 1x and doubles it on a 2x output.
std::string defaultPlatforms(const std::optional<std::string>& currentDesktop);

// Connects to the X server and to the Wayland socket (and closes again) to find what is usable.
PlatformChoice choosePlatform(const DisplayEnvironment& environment);

// The entries of a Qt platform list ("xcb;wayland-egl:option") that can work given what answered.
// Entries we cannot probe (offscreen, vnc, …) are the caller's explicit wish and are kept.
std::vector<std::string> usablePlatforms(std::string_view requested, bool x11Answers, bool waylandAnswers);

}  // namespace orvek::desktop
