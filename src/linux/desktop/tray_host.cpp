#include "linux/desktop/tray_host.h"

#include <link.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QMetaObject>
#include <QVariantMap>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvek::desktop {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply) atom = reply->atom;
    std::free(reply);
    return atom;
}

// The screen that Qt's connection opened, from DISPLAY's ".n" suffix.
int defaultScreenNumber() {
    const char* display = std::getenv("DISPLAY");
    const char* colon = display ? std::strrchr(display, ':') : nullptr;
    const char* dot = colon ? std::strchr(colon, '.') : nullptr;
    return dot ? std::atoi(dot + 1) : 0;
}

}  // namespace

struct SessionTrayHost::X11 {
    xcb_connection_t* connection = nullptr;
    xcb_atom_t selection = XCB_ATOM_NONE;  // _NET_SYSTEM_TRAY_Sn
    xcb_atom_t manager = XCB_ATOM_NONE;    // MANAGER, announced by a tray that has just taken the selection
};

SessionTrayHost::SessionTrayHost() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 && x11->connection()) {
        x11_ = std::make_unique<X11>();
        x11_->connection = x11->connection();
        x11_->selection = internAtom(x11_->connection, "_NET_SYSTEM_TRAY_S" + std::to_string(defaultScreenNumber()));
        x11_->manager = internAtom(x11_->connection, "MANAGER");
    }
}

SessionTrayHost::~SessionTrayHost() {
    if (filtering_ && qApp) qApp->removeNativeEventFilter(this);
}

std::optional<TrayProtocol> SessionTrayHost::current() const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()->isServiceRegistered(watcherService).value())
        return TrayProtocol::statusNotifier;
    if (xembedTrayRuns()) return TrayProtocol::xembed;
    return std::nullopt;
}

bool SessionTrayHost::xembedTrayRuns() const {
    if (!x11_ || x11_->selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        x11_->connection, xcb_get_selection_owner(x11_->connection, x11_->selection), nullptr);
    const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
}

void SessionTrayHost::whenAvailable(std::function<void()> callback) {
    callback_ = std::move(callback);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        watcherWatch_ = std::make_unique<QDBusServiceWatcher>(watcherService, bus,
                                                              QDBusServiceWatcher::WatchForRegistration);
        QObject::connect(watcherWatch_.get(), &QDBusServiceWatcher::serviceRegistered, watcherWatch_.get(),
                         [this] { appeared(); });
    }
    // Qt's X connection already listens on the root window, where a new tray manager announces itself.
    if (x11_ && x11_->manager != XCB_ATOM_NONE && qApp) {
        qApp->installNativeEventFilter(this);
        filtering_ = true;
    }
}

bool SessionTrayHost::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* client = static_cast<xcb_client_message_event_t*>(message);
    if (client->type == x11_->manager && client->format == 32 && client->data.data32[1] == x11_->selection) {
        // Out of the X event's delivery: the callback makes windows of its own.
        QMetaObject::invokeMethod(context_.get(), [this] { appeared(); }, Qt::QueuedConnection);
    }
    return false;
}

void SessionTrayHost::appeared() {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    stopWatching();
    callback();
}

void SessionTrayHost::stopWatching() {
    if (filtering_ && qApp) qApp->removeNativeEventFilter(this);
    filtering_ = false;
    // Deleting the watcher from inside its own signal is not allowed; it goes once the signal returns.
    if (watcherWatch_) watcherWatch_.release()->deleteLater();
}

bool kdePlatformThemeLoaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "KDEPlasmaPlatformTheme")) {
                *static_cast<bool*>(data) = true;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

void announceMissingTray() {
    std::fputs("orvek-menu-node: no system tray is available, so the Orvek Node icon cannot be shown yet; the node "
               "keeps running and the icon appears as soon as a tray starts (on GNOME, install and enable the "
               "\"AppIndicator and KStatusNotifierItem Support\" extension)\n",
               stderr);
    // The desktop notification that says the same is the no-tray notice's (no_tray_notice.h), which
    // keeps it in step with the node and takes it back when a tray comes.
}

}  // namespace orvek::desktop
