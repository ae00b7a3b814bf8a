#pragma once
// Without a tray (stock GNOME has none), the application is still there for the person: a resident
// desktop notification says so and, where the notification server offers buttons, carries the
// node's commands (Stop Node or Start Node, Open Node Log, Quit Orvek Node), kept in step with the
// node. It goes once a tray shows the icon, and comes back if the status item says that no tray
// shows it any more.
#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "linux/bus/shown_state.h"

class QDBusServiceWatcher;

namespace orvek::desktop {

using bus::ShownState;

class NoTrayNotice final : public QObject {
    Q_OBJECT
public:
    NoTrayNotice(QDBusConnection bus, std::function<void(MenuCommand)> perform);
    ~NoTrayNotice() override;  // takes the notification back
    NoTrayNotice(const NoTrayNotice&) = delete;
    NoTrayNotice& operator=(const NoTrayNotice&) = delete;

    // From the status item: whether a tray shows the icon.
    void setTrayShown(bool shown);
    // Every rebuild of the menu.
    void show(const ShownState& state);

    struct Content {
        QString summary;
        QString body;
        QStringList actions;  // key, label, key, label, …
        bool resident = false;
        friend bool operator==(const Content&, const Content&) = default;
    };
    // What the notification says for this state, on a server with or without buttons.
    static Content contentFor(const ShownState& state, bool withActions);

private slots:
    void actionInvoked(uint id, const QString& key);
    void notificationClosed(uint id, uint reason);

private:
    void update();
    void askCapabilities();
    void send(const Content& content);
    void close();
    void listen(bool on);
    void serverChanged(const QString& newOwner);

    QDBusConnection bus_;
    std::function<void(MenuCommand)> perform_;
    std::optional<ShownState> state_;
    bool trayShown_ = true;  // nothing to say until the status item says it has no tray
    std::optional<bool> actions_;  // whether the server offers buttons; asked once a notification is due
    bool waiting_ = false;         // for the server's capabilities or its id for a notification
    bool noServer_ = false;        // none answered; asked again only when the bus says one came
    uint id_ = 0;                  // the notification on show, 0 for none
    std::optional<QDBusPendingCall> notifying_;  // a notification sent, its id not known yet
    // What was last sent, shown or not: unchanged content is not sent again, and content the person
    // dismissed stays dismissed until the node's state changes it.
    std::optional<Content> sent_;
    bool listening_ = false;
    std::unique_ptr<QDBusServiceWatcher> serverWatch_;
};

}  // namespace orvek::desktop
