// The command line's side of the session bus: "orvek-menu-node status", "stop", … talk to the copy of
// the application that runs in this session, in the tray or as a service. A module of its own in the
// resources folder, loaded only for these commands, so that neither the smoke test nor these commands
// map more than they use: QtCore and QtDBus here, no GUI library and not the desktop module.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "linux/bus_names.h"
#include "ui/menu_model.h"

namespace orvek::linux_shell {
namespace {

const QString name = QString::fromLatin1(busName);

void printOut(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

void complain(const QString& line) {
    std::fputs(("orvek-menu-node: " + line + '\n').toUtf8().constData(), stderr);
}

QString notRunning() {
    return QStringLiteral("Orvek Node is not running in this desktop session (nothing holds %1 on the session bus)")
        .arg(name);
}

// What a failed call means for the person.
int failed(const QDBusMessage& reply) {
    const QString error = reply.errorName();
    if (error == QLatin1String(busNotAvailableError)) {
        complain(reply.errorMessage());
    } else if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
               error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        complain(notRunning());
    } else {
        complain(QStringLiteral("Orvek Node did not answer: ") + reply.errorMessage());
    }
    return 1;
}

std::string utf8(const QVariantMap& properties, const char* key) {
    return properties.value(QString::fromLatin1(key)).toString().toStdString();
}

// The texts the menu shows for the copy's state: its information lines, in the menu's order.
std::vector<QString> menuLines(const QVariantMap& properties) {
    const std::string status = utf8(properties, "Status"), peers = utf8(properties, "PeerCount"),
                      blocks = utf8(properties, "BlockCount"), registry = utf8(properties, "RegistryCount"),
                      announcement = utf8(properties, "Announcement"),
                      connectivity = utf8(properties, "Connectivity"), version = utf8(properties, "Version");
    std::vector<QString> lines;
    for (const MenuEntry& entry : menuEntries(MenuState{status, peers, blocks, registry, announcement, connectivity,
                                                        version, false, false})) {
        if (entry.kind == MenuEntry::Kind::information) lines.push_back(QString::fromStdString(entry.title));
    }
    return lines;
}

std::optional<QVariantMap> readState(QDBusConnection& bus, const QString& owner, QDBusMessage* error) {
    QDBusMessage getAll = QDBusMessage::createMethodCall(owner, QString::fromLatin1(busPath),
                                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("GetAll"));
    getAll << QString::fromLatin1(busInterface);
    QDBusMessage reply = bus.call(getAll);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        *error = reply;
        return std::nullopt;
    }
    return qdbus_cast<QVariantMap>(reply.arguments().constFirst());
}

// Until the copy has left the bus, which it does as it ends, once its node has stopped. Its own
// connection is watched, not the name, which may pass straight to another copy waiting for it.
void waitUntilGone(QDBusConnection& bus, QDBusServiceWatcher& watcher, const QString& copy) {
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, qApp, &QCoreApplication::quit);
    // The watcher was made before the call: a departure since then waits among its signals.
    if (bus.interface()->isServiceRegistered(copy).value()) QCoreApplication::exec();
}

int run(const std::string& command) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        complain(QStringLiteral("Orvek Node cannot be reached: no session bus (%1)").arg(bus.lastError().message()));
        return 1;
    }
    // The copy that answers now: later calls go to it alone, never to another that took the name since.
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(name);
    if (!owner.isValid() || owner.value().isEmpty()) {
        complain(notRunning());
        return 1;
    }
    QDBusMessage error;
    if (command == "status") {
        const std::optional<QVariantMap> state = readState(bus, owner.value(), &error);
        if (!state) return failed(error);
        for (const QString& line : menuLines(*state)) printOut(line);
        return 0;
    }

    static const std::map<std::string, const char*> methods = {
        {"start", "StartNode"}, {"stop", "StopNode"},   {"refresh", "RefreshStatus"},
        {"open-log", "OpenNodeLog"}, {"quit", "Quit"},
    };
    const auto method = methods.find(command);
    if (method == methods.end()) return 2;
    QDBusServiceWatcher gone(owner.value(), bus, QDBusServiceWatcher::WatchForUnregistration);
    QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(owner.value(), QString::fromLatin1(busPath),
                                                                 QString::fromLatin1(busInterface),
                                                                 QString::fromLatin1(method->second)));
    if (reply.type() != QDBusMessage::ReplyMessage) return failed(reply);
    if (command == "quit") {
        waitUntilGone(bus, gone, owner.value());
        return 0;
    }
    // A copy with nothing to open the log with (a service) answers with the log's path instead.
    if (command == "open-log") {
        const QString path = reply.arguments().isEmpty() ? QString() : reply.arguments().constFirst().toString();
        if (!path.isEmpty()) printOut(path);
        return 0;
    }

    // The copy runs a command right after answering it, before it reads the next call: what it says
    // now is what the command did.
    const std::optional<QVariantMap> state = readState(bus, owner.value(), &error);
    if (!state) return failed(error);
    printOut(menuLines(*state).front());
    // A start that failed leaves no node, and its reason as the status.
    if (command == "start" && state->value(QStringLiteral("StartEnabled")).toBool()) return 1;
    return 0;
}

}  // namespace
}  // namespace orvek::linux_shell

// Looked up by name with dlsym; its type is ClientEntry. It does not return.
extern "C" int orvek_menu_node_run_client(int argc, char** argv, const char* command) {
    QCoreApplication app(argc, argv);
    const int status = orvek::linux_shell::run(command);
    // Everything is said: ends here, without the teardown of Qt's globals, which races Qt's own bus
    // thread still reading the connection and then prints warnings about types it no longer knows.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
