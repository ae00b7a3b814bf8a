#include "linux/desktop/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvek::desktop {

namespace {

constexpr const char* noSessionLine =
    "orvek-menu-node: no desktop session (DISPLAY/WAYLAND_DISPLAY not set); run with --smoke-test to check the "
    "node without one";

// An empty variable counts as unset, so a value that is present has at least one character;
// probeWayland relies on that when it looks at the first one.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Empty when the X server accepts a connection; otherwise why not.
std::string probeX11(const std::string& display) {
    int screen = 0;
    // xcb_connect returns a connection object even on failure, so the error is read from it and it
    // is disconnected in either case.
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    switch (error) {
        case 0: return {};
        case XCB_CONN_CLOSED_PARSE_ERR: return "not a valid display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen";
        default: return "the X server does not accept a connection";
    }
}

bool hasWaylandPlugin() {
    // Empty parts are skipped because an empty folder would turn the lookup below into
    // "/platforms" at the file system root.
    QStringList folders = QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(u':', Qt::SkipEmptyParts);
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    for (const QString& folder : folders) {
        if (!QDir(folder + QStringLiteral("/platforms")).entryList({QStringLiteral("libqwayland-*.so")}, QDir::Files).isEmpty())
            return true;
    }
    return false;
}

// Returns an empty string when usable. The name must not be empty; a relative one such as
// "wayland-0" is resolved against runtimeDir, an absolute one is used as it is.
std::string probeWayland(const std::string& name, const std::optional<std::string>& runtimeDir) {
    std::string path = name;
    if (path.front() != '/') {
        if (!runtimeDir) return "XDG_RUNTIME_DIR is not set";
        path = *runtimeDir + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A length equal to the array is refused too, since the copy below includes the terminating
    // null.
    if (path.size() >= sizeof address.sun_path) return "socket path too long";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    std::string result;
    // The error text is taken before close, which may overwrite errno.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) result = std::strerror(errno);
    ::close(fd);
    if (result.empty() && !hasWaylandPlugin()) result = "Qt's Wayland platform plugin is not installed";
    return result;
}

std::string_view platformName(std::string_view entry) { return entry.substr(0, entry.find(':')); }

}  // namespace

DisplayEnvironment DisplayEnvironment::fromProcess() {
    return {variable("DISPLAY"), variable("WAYLAND_DISPLAY"), variable("XDG_RUNTIME_DIR"), variable("QT_QPA_PLATFORM"),
            variable("XDG_CURRENT_DESKTOP")};
}

std::string defaultPlatforms(const std::optional<std::string>& currentDesktop) {
    // A colon-separated list of names, compared without regard to case.
    std::string_view names = currentDesktop ? std::string_view(*currentDesktop) : std::string_view{};
    while (!names.empty()) {
        const std::size_t end = names.find(':');
        const std::string_view name = names.substr(0, end);
        names = end == std::string_view::npos ? std::string_view{} : names.substr(end + 1);
        if (name.size() == 4 && std::equal(name.begin(), name.end(), "sway", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return "wayland;xcb";
    }
    return "xcb;wayland";
}

std::vector<std::string> usablePlatforms(std::string_view requested, bool x11Answers, bool waylandAnswers) {
    std::vector<std::string> usable;
    while (!requested.empty()) {
        const std::size_t end = requested.find(';');
        const std::string_view entry = requested.substr(0, end);
        // The last entry needs its own case: npos + 1 wraps to 0, so substr would return the same
        // text and the loop would not end.
        requested = end == std::string_view::npos ? std::string_view{} : requested.substr(end + 1);
        const std::string_view name = platformName(entry);
        if (name.empty()) continue;
        const bool usableEntry = name == "xcb"                  ? x11Answers
                                 : name.starts_with("wayland") ? waylandAnswers
                                                               : true;
        // The whole entry is kept, options included: "xcb;wayland-egl:option" with only Wayland
        // answering gives "wayland-egl:option".
        if (usableEntry) usable.emplace_back(entry);
    }
    return usable;
}

PlatformChoice choosePlatform(const DisplayEnvironment& environment) {
    if (!environment.display && !environment.waylandDisplay) return {{}, noSessionLine};

    std::string x11Problem = environment.display ? probeX11(*environment.display) : "DISPLAY is not set";
    std::string waylandProblem = environment.waylandDisplay
                                     ? probeWayland(*environment.waylandDisplay, environment.xdgRuntimeDir)
                                     : "WAYLAND_DISPLAY is not set";
    const std::string requested = environment.requestedPlatform.value_or(defaultPlatforms(environment.currentDesktop));
    std::vector<std::string> usable = usablePlatforms(requested, x11Problem.empty(), waylandProblem.empty());
    if (!usable.empty()) {
        std::string joined;
        for (const std::string& entry : usable) joined += (joined.empty() ? "" : ";") + entry;
        return {joined, {}};
    }

    std::string reasons;
    if (environment.display) reasons += "DISPLAY=" + *environment.display + ": " + x11Problem;
    if (environment.waylandDisplay) {
        if (!reasons.empty()) reasons += "; ";
        reasons += "WAYLAND_DISPLAY=" + *environment.waylandDisplay + ": " + waylandProblem;
    }
    if (environment.requestedPlatform) reasons += "; QT_QPA_PLATFORM=" + *environment.requestedPlatform;
    return {{}, "orvek-menu-node: cannot open the desktop session (" + reasons +
                    "); run with --smoke-test to check the node without one"};
}

}  // namespace orvek::desktop
