#pragma once
// Whether the desktop has somewhere to show a tray icon, and the moment one appears.
//
// Qt settles between StatusNotifierItem and XEmbed once per process, the first time anything asks
// (QSystemTrayIcon's constructor, even QSystemTrayIcon::isSystemTrayAvailable()), and keeps that
// answer. It asks the watcher whether a host has registered, not merely whether the watcher runs, and
// a panel such as waybar takes the watcher's name some milliseconds before it registers its own host:
// a tray icon made, or a question asked, in between ties the application to XEmbed for good, and a
// Wayland session has no XEmbed at all. So the host is looked for here, without Qt's tray classes,
// the same way Qt will, and the tray icon is made only once Qt is sure to find it. Afterwards Qt
// follows the host by itself: its item registers again with a watcher that comes back after a panel
// crash, and its XEmbed icon docks again in a tray that comes back.
#include <QAbstractNativeEventFilter>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QTimer>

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
    // Calls back once, from the main loop, when a host is ready. The bus announces a StatusNotifierItem
    // watcher (NameOwnerChanged) and the host it registers (StatusNotifierHostRegistered), and the X
    // server a new XEmbed tray manager: nothing is polled.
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
    bool statusNotifierHostRegistered() const;
    bool xembedTrayRuns() const;
    void recheck();
    void settle(std::optional<TrayProtocol> found);
    void stopWatching();
    void disconnectHostSignals();

    struct X11;
    std::unique_ptr<X11> x11_;  // absent off X11
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();  // queued calls die with us
    std::unique_ptr<QDBusServiceWatcher> watcherWatch_;
    std::unique_ptr<QObject> hostSignal_;  // receives StatusNotifierHostRegistered and hosts' bus names
    std::unique_ptr<QDBusPendingCallWatcher> hostQuestion_;  // the watcher's answer, when it comes
    bool askAgain_ = false;
    std::unique_ptr<QTimer> xembedGrace_;  // an XEmbed tray's wait for a host from the same panel
    bool xembedSettled_ = false;
    std::function<void()> callback_;
    bool filtering_ = false;
};

// Whether KDE's platform theme exports our menus (with a complete reading of Qt's mnemonic syntax)
// instead of Qt's own StatusNotifierItem code.
bool kdePlatformThemeLoaded();

// Said once on standard error when the application starts without a tray.
void announceMissingTray();

}  // namespace orvek::desktop
