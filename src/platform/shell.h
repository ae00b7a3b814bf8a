#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/menu.h"

namespace orvek::platform {

class Console {
public:
    virtual ~Console() = default;
    // One line on standard output, flushed before this returns.
    virtual void printLine(std::string_view line) = 0;
};

class Application {
public:
    virtual ~Application() = default;
    // Asks the application to end; the shell answers it through the controller's termination handler.
    virtual void requestTermination() = 0;
    // Ends a termination that the controller deferred; does nothing when none is pending.
    virtual void replyToTermination(bool allow) = 0;
    // Ends the process with `status` right away, without asking anybody.
    virtual void exit(int status) = 0;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Modal; returns when the person has dismissed it.
    virtual void alert(const std::string& message, const std::string& informative) = 0;
};

// A small typed store that survives restarts.
class UserDefaults {
public:
    struct Absent {};
    struct OtherType {};
    using Value = std::variant<Absent, bool, OtherType>;

    virtual ~UserDefaults() = default;
    virtual Value read(const std::string& key) = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void remove(const std::string& key) = 0;
};

}  // namespace orvek::platform

namespace orvek::platform {

// The tray icon and its menu. Created with the logo as its image and "Orvek Node" as its accessible name.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Replaces the whole menu; picking an entry calls back with its command.
    virtual void setMenu(std::vector<MenuEntry> entries) = 0;
    virtual void setToolTip(const std::string& text) = 0;
};

// The automatic signed updater.
class Updater {
public:
    virtual ~Updater() = default;
    virtual void checkNow() = 0;
};

// The updater tells us that an update will be installed on quit; the action installs it now.
using InstallOnQuitNotice = std::function<bool(std::function<void()> installNow)>;

// Everything that needs a desktop session; absent in smoke-test mode.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual std::unique_ptr<StatusItem> createStatusItem(const std::string& logoPath,
                                                         std::function<void(MenuCommand)> onCommand) = 0;
    // A file that cannot be read leaves the default icon.
    virtual void setApplicationIcon(const std::string& path) = 0;
    // Failures are of no use to the person and are ignored, as the browser or viewer says its own.
    virtual void openUrl(const std::string& url) = 0;
    virtual void openFile(const std::string& path) = 0;
    virtual std::unique_ptr<Updater> createUpdater(InstallOnQuitNotice notice) = 0;
};

// Test-binds one port so that a node start fails early and clearly instead of inside the node.
class PortProbe {
public:
    // noLoopbackIPv6: the port is free, but the node's loopback address [::1] cannot be bound,
    // because IPv6 is turned off for the loopback or missing from the system.
    enum class State { free, inUse, noSocket, noLoopbackIPv6 };
    virtual ~PortProbe() = default;
    virtual State check(int port) = 0;
    // The process identifier of a running node started from `program` with `dataFolder` as its data
    // path, if there is one: a node an earlier copy of the application left behind.
    virtual std::optional<int> nodeUsing(const std::string& program, const std::string& dataFolder) = 0;
};

}  // namespace orvek::platform
