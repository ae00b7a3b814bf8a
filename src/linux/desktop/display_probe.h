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
    static DisplayEnvironment fromProcess();
};

struct PlatformChoice {
    std::string platforms;  // for QApplication's -platform option, in the order to try
    std::string problem;    // set instead when nothing can be opened: one line for standard error
};

// Connects to the X server and to the Wayland socket (and closes again) to find what is usable.
PlatformChoice choosePlatform(const DisplayEnvironment& environment);

// The entries of a Qt platform list ("xcb;wayland-egl:option") that can work given what answered.
// Entries we cannot probe (offscreen, vnc, …) are the caller's explicit wish and are kept.
std::vector<std::string> usablePlatforms(std::string_view requested, bool x11Answers, bool waylandAnswers);

}  // namespace orvek::desktop
