#include "linux/desktop/tray_host.h"

#include <link.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace orvek::desktop {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

// A watcher that does not answer within this time counts as no host for now; its signals still bring
// us back when it is ready.
constexpr int watcherTimeoutMs = 2000;

// How long an XEmbed tray that has just appeared waits for a StatusNotifierItem host from the same panel.
constexpr int xembedGraceMs = 700;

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

// QDBusConnection::connect delivers signals to slots only.
class HostSignal final : public QObject {
    Q_OBJECT
public:
    explicit HostSignal(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {}
public slots:
    void received() { onSignal_(); }
    // Hosts own a name of this form while they run (Plasma, waybar); not every watcher announces the
    // host's registration, so the host's name on the bus is a prompt as well.
    void nameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
        if (!newOwner.isEmpty() && name.startsWith(QLatin1String("org.kde.StatusNotifierHost"))) onSignal_();
    }
private:
    std::function<void()> onSignal_;
};

QDBusMessage hostRegisteredQuestion() {
    QDBusMessage get = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
}

bool answeredYes(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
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
    if (hostSignal_) disconnectHostSignals();
}

void SessionTrayHost::disconnectHostSignals() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.disconnect(QString(), watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"),
                   hostSignal_.get(), SLOT(received()));
    bus.disconnect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), hostSignal_.get(),
                   SLOT(nameOwnerChanged(QString, QString, QString)));
}

std::optional<TrayProtocol> SessionTrayHost::current() const {
    if (statusNotifierHostRegistered()) return TrayProtocol::statusNotifier;
    if (xembedTrayRuns()) return TrayProtocol::xembed;
    return std::nullopt;
}

// The question Qt asks before it picks StatusNotifierItem, asked of the same watcher property.
bool SessionTrayHost::statusNotifierHostRegistered() const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(watcherService).value()) return false;
    return answeredYes(bus.call(hostRegisteredQuestion(), QDBus::Block, watcherTimeoutMs));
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
        if (!watcherWatch_) {
            watcherWatch_ = std::make_unique<QDBusServiceWatcher>(watcherService, bus,
                                                                  QDBusServiceWatcher::WatchForRegistration);
            QObject::connect(watcherWatch_.get(), &QDBusServiceWatcher::serviceRegistered, watcherWatch_.get(),
                             [this] { recheck(); });
        }
        // From whichever connection owns the watcher's name at the time: the signal only prompts the
        // question, which goes to the name's owner.
        if (!hostSignal_) {
            hostSignal_ = std::make_unique<HostSignal>([this] { recheck(); });
            bus.connect(QString(), watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"),
                        hostSignal_.get(), SLOT(received()));
            bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), hostSignal_.get(),
                        SLOT(nameOwnerChanged(QString, QString, QString)));
        }
    }
    // Qt's X connection already listens on the root window, where a new tray manager announces itself.
    if (x11_ && x11_->manager != XCB_ATOM_NONE && qApp && !filtering_) {
        qApp->installNativeEventFilter(this);
        filtering_ = true;
    }
    // A host that became ready between the caller's look and the subscriptions above announced itself
    // to nobody: look once more, now that nothing more can be missed.
    QMetaObject::invokeMethod(context_.get(), [this] { recheck(); }, Qt::QueuedConnection);
}

bool SessionTrayHost::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* client = static_cast<xcb_client_message_event_t*>(message);
    if (client->type == x11_->manager && client->format == 32 && client->data.data32[1] == x11_->selection) {
        // Out of the X event's delivery: the callback makes windows of its own.
        QMetaObject::invokeMethod(context_.get(), [this] { recheck(); }, Qt::QueuedConnection);
    }
    return false;
}

// Every announcement is only a prompt: a watcher without its host yet, or a tray manager already gone
// again, leaves the callback waiting for the next one.
void SessionTrayHost::recheck() {
    if (!callback_) return;
    // The watcher is asked without waiting on it: KDE's, started by the bus with the rest of kded,
    // answers only after several seconds. Prompts that come meanwhile ask again once it has answered.
    if (hostQuestion_) {
        askAgain_ = true;
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()->isServiceRegistered(watcherService).value()) {
        hostQuestion_ = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(hostRegisteredQuestion()));
        QObject::connect(hostQuestion_.get(), &QDBusPendingCallWatcher::finished, hostQuestion_.get(), [this] {
            const bool registered = answeredYes(hostQuestion_->reply());
            hostQuestion_.release()->deleteLater();
            settle(registered ? std::optional(TrayProtocol::statusNotifier) : std::nullopt);
            if (callback_ && std::exchange(askAgain_, false)) recheck();
        });
        return;
    }
    settle(std::nullopt);
}

void SessionTrayHost::settle(std::optional<TrayProtocol> found) {
    if (!callback_) return;
    if (!found && xembedTrayRuns()) found = TrayProtocol::xembed;
    if (!found) return;
    if (*found == TrayProtocol::xembed && !xembedSettled_) {
        // Panels that offer both (MATE's notification area) take the X selection a moment before
        // their StatusNotifierItem host registers, and Qt's choice is for good: the panel's own menu
        // over D-Bus is worth that moment. One wait, cut short by the host's registration.
        if (!xembedGrace_) {
            xembedGrace_ = std::make_unique<QTimer>();
            xembedGrace_->setSingleShot(true);
            QObject::connect(xembedGrace_.get(), &QTimer::timeout, xembedGrace_.get(), [this] {
                xembedSettled_ = true;
                recheck();
            });
            xembedGrace_->start(xembedGraceMs);
        }
        return;
    }
    auto callback = std::move(callback_);
    callback_ = nullptr;
    stopWatching();
    callback();
}

void SessionTrayHost::stopWatching() {
    if (filtering_ && qApp) qApp->removeNativeEventFilter(this);
    filtering_ = false;
    if (xembedGrace_) {
        xembedGrace_->stop();
        xembedGrace_.release()->deleteLater();
    }
    askAgain_ = false;
    // Deleting the watchers from inside their own signals is not allowed; they go once those return.
    if (watcherWatch_) watcherWatch_.release()->deleteLater();
    if (hostSignal_) {
        disconnectHostSignals();
        hostSignal_.release()->deleteLater();
    }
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

#include "tray_host.moc"
