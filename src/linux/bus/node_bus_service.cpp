#include "linux/bus/node_bus_service.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QMetaObject>
#include <QVariantMap>

#include <cstdio>
#include <utility>

#include "linux/bus/bus_names.h"
#include "linux/bus/bus_answers.h"
#include "node_bus_adaptor.h"

namespace orvek::bus {


NodeBusService::NodeBusService(QDBusConnection bus, std::function<void(MenuCommand)> perform)
    : bus_(std::move(bus)), perform_(std::move(perform)) {
    // Owned by this object, as Qt's adaptors are.
    new NodeBusAdaptor(this);
}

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
    announce(changed);
}

void NodeBusService::announce(const QVariantMap& changed) {
    if (changed.isEmpty() || !published_ || !bus_.isConnected()) return;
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
                             QDBusConnection::ExportAdaptors)) {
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

QString NodeBusService::command(MenuCommand what) {
    setDelayedReply(true);
    waiting_.push_back({what, message()});
    if (!carrying_) carryOut();
    return {};
}

void NodeBusService::carryOut() {
    carrying_ = true;
    while (!waiting_.empty()) {
        const Call call = std::move(waiting_.front());
        waiting_.pop_front();
        const std::optional<QDBusMessage> reply = answer(call);
        if (reply && bus_.isConnected()) bus_.send(*reply);
    }
    carrying_ = false;
}

namespace {

// What a command shows where there is no window for it and no program to open it with.
bool showsSomething(MenuCommand what) {
    switch (what) {
        case MenuCommand::aboutNetwork:
        case MenuCommand::aboutCounts:
        case MenuCommand::checkForUpdates:
        case MenuCommand::openWallet:
        case MenuCommand::openLog: return true;
        default: return false;
    }
}

}  // namespace

std::optional<QDBusMessage> NodeBusService::answer(const Call& call) {
    if (!state_.offers(call.what)) {
        return call.message.createErrorReply(QString::fromLatin1(bus::busNotAvailableError),
                                             state_.title(call.what) + QStringLiteral(" is not available now: ") +
                                                 state_.statusLine());
    }
    if (answers_ && showsSomething(call.what)) {
        // Without a desktop, the caller hears what the command showed, once it has run; it changes
        // nothing the menu shows, so the calls behind it are judged as they come.
        answers_->wait(call.what, [bus = bus_, message = call.message](const QString& text) {
            QDBusConnection(bus).send(message.createReply(text));
        });
        QMetaObject::invokeMethod(this, [this, what = call.what] { perform_(what); }, Qt::QueuedConnection);
        return std::nullopt;
    }
    switch (call.what) {
        case MenuCommand::aboutNetwork:
        case MenuCommand::aboutCounts:
        case MenuCommand::checkForUpdates: {
            // These open a window and change nothing the menu shows: the caller is answered at once
            // rather than when the window closes, and the window opens on the next turn of the loop,
            // where the calls behind this one are judged as they come.
            QMetaObject::invokeMethod(this, [this, what = call.what] { perform_(what); }, Qt::QueuedConnection);
            return call.message.createReply(state_.statusLine());
        }
        default: break;
    }
    if (call.what == MenuCommand::quit && !quitting_) {
        quitting_ = true;
        announce({{QStringLiteral("Quitting"), true}});
    }
    // The controller runs the command to its end here (a launch, a signal sent, a refresh begun) and
    // shows the menu it leaves before it returns, so state_ already holds that menu.
    perform_(call.what);
    // A start that left no node has put its reason in the status.
    if (call.what == MenuCommand::startNode && state_.offers(MenuCommand::startNode))
        return call.message.createErrorReply(QString::fromLatin1(bus::busFailedError), state_.statusLine());
    return call.message.createReply(state_.statusLine());
}

QString NodeBusService::StartNode() { return command(MenuCommand::startNode); }
QString NodeBusService::StopNode() { return command(MenuCommand::stopNode); }
QString NodeBusService::RefreshStatus() { return command(MenuCommand::refreshStatus); }
QString NodeBusService::AboutConnections() { return command(MenuCommand::aboutNetwork); }
QString NodeBusService::CheckForUpdates() { return command(MenuCommand::checkForUpdates); }
QString NodeBusService::OpenWebWallet() { return command(MenuCommand::openWallet); }
QString NodeBusService::OpenNodeLog() { return command(MenuCommand::openLog); }
QString NodeBusService::AboutNodeCounts() { return command(MenuCommand::aboutCounts); }
QString NodeBusService::Quit() { return command(MenuCommand::quit); }

}  // namespace orvek::bus
