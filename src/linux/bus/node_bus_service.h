#pragma once
// The running application on the user's session bus (network.orvek.OrvekNode): the state its menu
// shows, as properties that announce their changes, and the menu's commands as methods, which call
// the controller's own operations on the main loop. The way in for a desktop without a tray, for a
// copy without a desktop (the service), and for scripts; the executable's command line is its client.
//
// Each command is judged and carried out in the order its call arrived, before the next one is
// read, and its reply tells the menu's first line as the command left it: a script that sends Start
// and Stop without waiting for the first answer gets both carried out, and each told against the
// state the one before it left. Without a desktop, a command that shows something (the About…
// texts, an update check's answer, the log's path, the wallet's address) answers with it instead.
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <QDBusMessage>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <optional>

#include "linux/bus/shown_state.h"

namespace orvek::bus {

class BusAnswers;

class NodeBusService final : public QObject, protected QDBusContext {
    Q_OBJECT
    // Served through the adaptor generated from network.orvek.OrvekNode.xml, which reads these
    // properties and calls these slots by name.
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QString PeerCount READ peerCount)
    Q_PROPERTY(QString BlockCount READ blockCount)
    Q_PROPERTY(QString RegistryCount READ registryCount)
    Q_PROPERTY(QString Announcement READ announcement)
    Q_PROPERTY(QString Connectivity READ connectivity)
    Q_PROPERTY(QString Version READ version)
    Q_PROPERTY(bool StartEnabled READ startEnabled)
    Q_PROPERTY(bool StopEnabled READ stopEnabled)
    // Set once a Quit has been carried out: what a client that waits for the copy to end looks for.
    Q_PROPERTY(bool Quitting READ quitting)

public:
    NodeBusService(QDBusConnection bus, std::function<void(MenuCommand)> perform);
    ~NodeBusService() override;
    NodeBusService(const NodeBusService&) = delete;
    NodeBusService& operator=(const NodeBusService&) = delete;

    // Without a desktop: the commands that show something answer with it (see BusAnswers). Before the
    // first call.
    void answerWith(BusAnswers* answers) { answers_ = answers; }

    // Every rebuild of the menu. The first one, which comes once the launch holds the data folder,
    // puts the object and the name on the bus; later ones announce what changed, if anything.
    void show(const ShownState& state);

    QString status() const { return state_.status; }
    QString peerCount() const { return state_.peerCount; }
    QString blockCount() const { return state_.blockCount; }
    QString registryCount() const { return state_.registryCount; }
    QString announcement() const { return state_.announcement; }
    QString connectivity() const { return state_.connectivity; }
    QString version() const { return state_.version; }
    bool startEnabled() const { return state_.startEnabled; }
    bool stopEnabled() const { return state_.stopEnabled; }
    bool quitting() const { return quitting_; }

public slots:
    // Each returns the menu's first line ("Orvek Node · Stopping…") once the command has run, or,
    // without a desktop, what a command that shows something showed.
    QString StartNode();
    QString StopNode();
    QString RefreshStatus();
    QString AboutConnections();
    QString CheckForUpdates();
    QString OpenWebWallet();
    QString OpenNodeLog();
    QString AboutNodeCounts();
    QString Quit();

private:
    struct Call {
        MenuCommand what;
        QDBusMessage message;
    };
    void publish();
    void announce(const QVariantMap& changed);
    QString command(MenuCommand what);
    void carryOut();
    std::optional<QDBusMessage> answer(const Call& call);

    QDBusConnection bus_;
    std::function<void(MenuCommand)> perform_;
    BusAnswers* answers_ = nullptr;
    ShownState state_;
    bool published_ = false;
    bool named_ = false;
    bool quitting_ = false;
    // Calls not yet judged: one that arrives while a command runs a loop of its own (an alert's)
    // waits here for the state that command leaves.
    std::deque<Call> waiting_;
    bool carrying_ = false;
};

}  // namespace orvek::bus
