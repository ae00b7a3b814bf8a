#pragma once
// Whether the desktop has somewhere to show a tray icon, and the moment one appears.
//
// Qt settles between StatusNotifierItem and XEmbed once per process, the first time anything asks
// (QSystemTrayIcon's constructor, even QSystemTrayIcon::isSystemTrayAvailable()), and keeps that
// answer. A tray icon made, or a question asked, while no host runs would tie the application to
// XEmbed for good and a StatusNotifierItem host started later (the usual case on GNOME) would never
// see it. So the host is looked for here, without Qt's tray classes, and the tray icon is made only
// once there is one.
#include <QAbstractNativeEventFilter>
#include <QDBusServiceWatcher>

#include <functional>
#include <memory>
#include <optional>

namespace orvek::desktop {

enum class TrayProtocol {
    statusNotifier,  // the panel draws the icon and the menu, read over D-Bus
    xembed,          // Qt draws both inside a window the panel embeds
};

class TrayHost {
public:
    virtual ~TrayHost() = default;
    // What Qt would use if the tray icon were made now; nothing when no tray runs.
    virtual std::optional<TrayProtocol> current() const = 0;
    // Calls back once, from the main loop, when a host appears. The bus announces a StatusNotifierItem
    // watcher and the X server a new XEmbed tray manager: nothing is polled.
    virtual void whenAvailable(std::function<void()> callback) = 0;
};

// The session's hosts: org.kde.StatusNotifierWatcher on the session bus, and the owner of the X
// screen's _NET_SYSTEM_TRAY_Sn selection.
class SessionTrayHost final : public TrayHost, private QAbstractNativeEventFilter {
public:
    SessionTrayHost();  // after the QGuiApplication
    ~SessionTrayHost() override;
    SessionTrayHost(const SessionTrayHost&) = delete;
    SessionTrayHost& operator=(const SessionTrayHost&) = delete;

    std::optional<TrayProtocol> current() const override;
    void whenAvailable(std::function<void()> callback) override;

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    bool xembedTrayRuns() const;
    void appeared();
    void stopWatching();

    struct X11;
    std::unique_ptr<X11> x11_;  // absent off X11
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();  // queued calls die with us
    std::unique_ptr<QDBusServiceWatcher> watcherWatch_;
    std::function<void()> callback_;
    bool filtering_ = false;
};

// Whether KDE's platform theme exports our menus (with a complete reading of Qt's mnemonic syntax)
// instead of Qt's own StatusNotifierItem code.
bool kdePlatformThemeLoaded();

// Said once on standard error when the application starts without a tray.
void announceMissingTray();

}  // namespace orvek::desktop
