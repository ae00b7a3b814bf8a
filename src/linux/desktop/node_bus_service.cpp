#include "linux/desktop/node_bus_service.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QMetaObject>
#include <QVariantMap>

#include <cstdio>
#include <utility>

#include "linux/bus_names.h"
#include "linux/desktop/bus_answers.h"

namespace orvek::desktop {

using linux_shell::busInterface;
using linux_shell::busName;
using linux_shell::busPath;

NodeBusService::NodeBusService(QDBusConnection bus, std::function<void(MenuCommand)> perform)
    : bus_(std::move(bus)), perform_(std::move(perform)) {}

NodeBusService::~NodeBusService() {
    if (named_) bus_.unregisterService(QString::fromLatin1(busName));
    if (published_) bus_.unregisterObject(QString::fromLatin1(busPath));
}

void NodeBusService::show(const ShownState& state) {
    if (!published_) {
        state_ = state;
        publish();
        return;
    }
    // Only what changed, and nothing at all when nothing did: most refreshes change nothing, and a
    // listener woken for nothing is what the application must not cost.
    QVariantMap changed;
    auto compare = [&changed](const char* name, const auto& before, const auto& after) {
        if (before != after) changed.insert(QString::fromLatin1(name), after);
    };
    compare("Status", state_.status, state.status);
    compare("PeerCount", state_.peerCount, state.peerCount);
    compare("BlockCount", state_.blockCount, state.blockCount);
    compare("RegistryCount", state_.registryCount, state.registryCount);
    compare("Announcement", state_.announcement, state.announcement);
    compare("Connectivity", state_.connectivity, state.connectivity);
    compare("Version", state_.version, state.version);
    compare("StartEnabled", state_.startEnabled, state.startEnabled);
    compare("StopEnabled", state_.stopEnabled, state.stopEnabled);
    state_ = state;
    if (changed.isEmpty() || !bus_.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(busPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(busInterface) << changed << QStringList();
    bus_.send(signal);
}

void NodeBusService::publish() {
    published_ = true;
    if (!bus_.isConnected()) {
        std::fprintf(stderr, "orvek-menu-node: no session bus, so \"orvek-menu-node status\" and the other commands "
                             "cannot reach this copy\n");
        return;
    }
    if (!bus_.registerObject(QString::fromLatin1(busPath), this,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)) {
        std::fprintf(stderr, "orvek-menu-node: cannot offer %s on the session bus: %s\n", busPath,
                     bus_.lastError().message().toLocal8Bit().constData());
        return;
    }
    // Queued behind a holder rather than taking the name from it: another copy of another data
    // folder keeps it, and this one gets it when that one ends; so does a copy the updater has just
    // relaunched, should the bus not yet have seen the previous one go.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
        QString::fromLatin1(busName), QDBusConnectionInterface::QueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    named_ = reply.isValid() && reply.value() != QDBusConnectionInterface::ServiceNotRegistered;
    if (named_ && reply.value() == QDBusConnectionInterface::ServiceQueued) {
        std::fprintf(stderr,
                     "orvek-menu-node: another copy of Orvek Node holds %s on the session bus; \"orvek-menu-node "
                     "status\" and the other commands reach that one until it ends\n",
                     busName);
    } else if (!named_) {
        std::fprintf(stderr, "orvek-menu-node: cannot take %s on the session bus: %s\n", busName,
                     reply.error().message().toLocal8Bit().constData());
    }
}

void NodeBusService::command(MenuCommand what) {
    if (!state_.offers(what)) {
        sendErrorReply(QString::fromLatin1(linux_shell::busNotAvailableError),
                       state_.title(what) + QStringLiteral(" is not available now: ") + state_.statusLine());
        return;
    }
    // The answer goes out first, as a click returns before its command runs: a command may open a
    // modal dialog or end the application.
    QMetaObject::invokeMethod(this, [this, what] { perform_(what); }, Qt::QueuedConnection);
}

QString NodeBusService::shown(MenuCommand what) {
    // Answered once the command has run, with what it showed: commands run in their turn, after the
    // call's reply would otherwise have gone.
    if (answers_ && state_.offers(what)) {
        setDelayedReply(true);
        answers_->wait(what, [bus = connection(), call = message()](const QString& text) {
            QDBusConnection(bus).send(call.createReply(text));
        });
    }
    command(what);
    return {};
}

void NodeBusService::StartNode() { command(MenuCommand::startNode); }
void NodeBusService::StopNode() { command(MenuCommand::stopNode); }
void NodeBusService::RefreshStatus() { command(MenuCommand::refreshStatus); }
QString NodeBusService::AboutConnections() { return shown(MenuCommand::aboutNetwork); }
QString NodeBusService::CheckForUpdates() { return shown(MenuCommand::checkForUpdates); }
QString NodeBusService::OpenWebWallet() { return shown(MenuCommand::openWallet); }
QString NodeBusService::OpenNodeLog() { return shown(MenuCommand::openLog); }
QString NodeBusService::AboutNodeCounts() { return shown(MenuCommand::aboutCounts); }
void NodeBusService::Quit() { command(MenuCommand::quit); }

}  // namespace orvek::desktop
