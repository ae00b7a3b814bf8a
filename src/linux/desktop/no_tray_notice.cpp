#include "linux/desktop/no_tray_notice.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QVariantMap>

#include <utility>

namespace orvek::desktop {

namespace {

const QString server = QStringLiteral("org.freedesktop.Notifications");
const QString serverPath = QStringLiteral("/org/freedesktop/Notifications");
const QString serverInterface = QStringLiteral("org.freedesktop.Notifications");

// The keys of the notification's buttons, the commands they stand for and their labels: a word or
// two, where the menu's titles would be cut ("Open Node …", "Quit Orvek …") on GNOME Shell's buttons,
// which share the banner's width; the summary above them says that they are Orvek Node's and the
// node's.
struct Action {
    const char* key;
    MenuCommand command;
    const char* label;
};
constexpr Action actions[] = {
    {"stop", MenuCommand::stopNode, "Stop"},
    {"start", MenuCommand::startNode, "Start"},
    {"open-log", MenuCommand::openLog, "Open Log"},
    {"quit", MenuCommand::quit, "Quit"},
};

const QString extensionAdvice = QStringLiteral(
    "On GNOME, install and enable the \u201cAppIndicator and KStatusNotifierItem Support\u201d extension; the "
    "icon appears as soon as a tray is there.");

}  // namespace

NoTrayNotice::NoTrayNotice(QDBusConnection bus, std::function<void(MenuCommand)> perform)
    : bus_(std::move(bus)), perform_(std::move(perform)) {
    if (!bus_.isConnected()) return;
    // A notification server that starts, restarts or is replaced has none of ours on show.
    serverWatch_ = std::make_unique<QDBusServiceWatcher>(server, bus_, QDBusServiceWatcher::WatchForOwnerChange);
    connect(serverWatch_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { serverChanged(newOwner); });
}

NoTrayNotice::~NoTrayNotice() {
    // Waited for, briefly: a message merely queued may never leave a process that is ending, and a
    // notification left behind would offer buttons of an application that is gone. One just sent is
    // taken back too, once the server has said which it is.
    if (notifying_ && bus_.isConnected()) {
        notifying_->waitForFinished();
        const QDBusPendingReply<uint> reply = *notifying_;
        if (!reply.isError()) id_ = reply.value();
    }
    if (id_ && bus_.isConnected()) {
        QDBusMessage message = QDBusMessage::createMethodCall(server, serverPath, serverInterface,
                                                              QStringLiteral("CloseNotification"));
        message << id_;
        bus_.call(message, QDBus::Block, 1000);
        id_ = 0;
    }
    listen(false);
}

NoTrayNotice::Content NoTrayNotice::contentFor(const ShownState& state, bool withActions) {
    Content content;
    if (!withActions) {
        // Nothing to click: said once, as it stands for the whole run.
        content.summary = QStringLiteral("Orvek Node is running without a tray icon");
        content.body = QStringLiteral("The node keeps running, but there is no system tray to show its menu; "
                                      "\u201corvek-menu-node status\u201d, \u201cstop\u201d and \u201cquit\u201d "
                                      "work in a terminal. ") +
                       extensionAdvice;
        return content;
    }
    content.summary = state.statusLine();
    content.body = QStringLiteral("There is no system tray to show the Orvek Node menu: use these buttons, or "
                                  "\u201corvek-menu-node status\u201d in a terminal. ") +
                   extensionAdvice;
    // A runtime that cannot run says why in its log alone; without a menu, this is where it is seen.
    // The reason alone, not the line it goes with, which changes at each new attempt: every change
    // here shows the notification anew.
    if (!state.connectivityProblem.isEmpty())
        content.body = QStringLiteral("Connectivity: ") + state.connectivityProblem + QStringLiteral("\n") + content.body;
    // A click on the notification itself shows it again. GNOME Shell (43) offers the buttons only on
    // the notification's banner, not in its list under the clock, where a click is all there is;
    // without this, it would "open" the application named by desktop-entry, which has no window to
    // show: it would start a second copy, and that one can only say that the data folder is taken.
    content.actions << QStringLiteral("default") << QStringLiteral("Orvek Node");
    for (const Action& action : actions) {
        if (!state.offers(action.command)) continue;
        content.actions << QString::fromLatin1(action.key) << QString::fromLatin1(action.label);
    }
    content.resident = true;
    return content;
}

void NoTrayNotice::setTrayShown(bool shown) {
    if (shown == trayShown_) return;
    trayShown_ = shown;
    update();
}

void NoTrayNotice::show(const ShownState& state) {
    state_ = state;
    update();
}

void NoTrayNotice::update() {
    if (!bus_.isConnected() || waiting_) return;  // a reply on its way runs this again
    if (trayShown_ || !state_) {
        close();
        sent_.reset();
        return;
    }
    if (!actions_) {
        // Not at every rebuild of the menu while no server runs: that would be a call every refresh.
        if (!noServer_) askCapabilities();
        return;
    }
    const Content content = contentFor(*state_, *actions_);
    if (sent_ == content) return;
    send(content);
}

void NoTrayNotice::askCapabilities() {
    waiting_ = true;
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(QDBusMessage::createMethodCall(server, serverPath, serverInterface,
                                                      QStringLiteral("GetCapabilities"))),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        waiting_ = false;
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError()) {
            // No server now; the watcher says when one comes.
            noServer_ = true;
            return;
        }
        actions_ = reply.value().contains(QStringLiteral("actions"));
        update();
    });
}

void NoTrayNotice::send(const Content& content) {
    QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("orvek-menu-node")}};
    if (content.resident) {
        // Stays in the list after a button is pressed, and makes no sound.
        hints.insert(QStringLiteral("resident"), true);
        hints.insert(QStringLiteral("suppress-sound"), true);
    }
    // A new notification in place of the old one rather than the old one updated: GNOME Shell (43)
    // takes the buttons off a banner on show when its notification is updated, and the node's state
    // changes while the person is looking at it (right after a button press).
    close();
    QDBusMessage notify = QDBusMessage::createMethodCall(server, serverPath, serverInterface, QStringLiteral("Notify"));
    notify << QStringLiteral("Orvek Node") << 0u << QStringLiteral("orvek-menu-node") << content.summary
           << content.body << content.actions << hints << (content.resident ? 0 : -1);
    // The server's signals are read only while a notification of ours is there: they are sent for
    // every application's notifications.
    if (content.resident) listen(true);
    sent_ = content;
    waiting_ = true;
    // A server that takes longer than this to show a notification is taken for none.
    notifying_ = bus_.asyncCall(notify, 5000);
    auto* watcher = new QDBusPendingCallWatcher(*notifying_, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        notifying_.reset();
        waiting_ = false;
        const QDBusPendingReply<uint> reply = *call;
        if (reply.isError()) {
            id_ = 0;
            listen(false);
            return;
        }
        // Kept for taking it back when a tray comes, also when it has no buttons to keep in step.
        id_ = reply.value();
        update();
    });
}

void NoTrayNotice::close() {
    if (!id_) return;
    QDBusMessage message = QDBusMessage::createMethodCall(server, serverPath, serverInterface,
                                                          QStringLiteral("CloseNotification"));
    message << id_;
    bus_.send(message);
    id_ = 0;
    listen(false);
}

void NoTrayNotice::listen(bool on) {
    if (on == listening_ || !bus_.isConnected()) return;
    listening_ = on;
    // With the server's name, Qt takes these signals only from whoever owns it.
    if (on) {
        bus_.connect(server, serverPath, serverInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(actionInvoked(uint, QString)));
        bus_.connect(server, serverPath, serverInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(notificationClosed(uint, uint)));
    } else {
        bus_.disconnect(server, serverPath, serverInterface, QStringLiteral("ActionInvoked"), this,
                        SLOT(actionInvoked(uint, QString)));
        bus_.disconnect(server, serverPath, serverInterface, QStringLiteral("NotificationClosed"), this,
                        SLOT(notificationClosed(uint, uint)));
    }
}

void NoTrayNotice::actionInvoked(uint id, const QString& key) {
    if (!id_ || id != id_ || !state_) return;
    if (key == QLatin1String("default")) {
        // Sent again as it stands: the server shows it anew, with its buttons.
        sent_.reset();
        update();
        return;
    }
    for (const Action& action : actions) {
        if (key != QLatin1String(action.key)) continue;
        // A button of a notification that has not caught up yet does what the menu would allow now.
        if (!state_->offers(action.command)) return;
        // After the signal has been delivered: the command may open a dialog or end the application.
        QMetaObject::invokeMethod(this, [this, command = action.command] { perform_(command); },
                                  Qt::QueuedConnection);
        return;
    }
}

void NoTrayNotice::notificationClosed(uint id, uint) {
    if (!id_ || id != id_) return;
    // Dismissed or expired: sent_ keeps what it said, so it comes back only with news.
    id_ = 0;
    listen(false);
}

void NoTrayNotice::serverChanged(const QString& newOwner) {
    id_ = 0;
    actions_.reset();
    sent_.reset();
    noServer_ = false;
    listen(false);
    if (!newOwner.isEmpty()) update();
}

}  // namespace orvek::desktop
