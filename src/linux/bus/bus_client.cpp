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
#include <QTimer>
#include <QVariantMap>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "linux/bus/bus_names.h"
#include "linux/signal_watcher.h"
#include "node_bus_proxy.h"
#include "ui/menu_model.h"

namespace orvek::bus {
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
    // The same for a tray in a desktop session and a service on a server: neither is named.
    return QStringLiteral("Orvek Node is not running (nothing holds %1 on this user's session bus)")
        .arg(name);
}

bool isGone(const QDBusError& error) {
    return error.name() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// What a failed call means for the person.
int failed(const QDBusError& error) {
    if (error.name() == QLatin1String(busNotAvailableError)) {
        complain(error.message());
    } else if (isGone(error)) {
        complain(notRunning());
    } else {
        complain(QStringLiteral("Orvek Node did not answer: ") + error.message());
    }
    return 1;
}

// The texts the menu shows for the copy's state: its information lines, in the menu's order. Read
// property by property; read again should the status change meanwhile, so that the lines are of one
// state.
std::optional<std::vector<QString>> menuLines(OrvekNodeProxy& copy, QDBusError* error) {
    std::vector<QString> lines;
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool ok = true;
        auto read = [&](QString (OrvekNodeProxy::*property)() const) {
            const QString value = (copy.*property)();
            if (copy.lastError().isValid()) {
                *error = copy.lastError();
                ok = false;
            }
            return value.toStdString();
        };
        // Kept here: the menu's state only refers to its texts.
        const std::string status = read(&OrvekNodeProxy::status), peers = read(&OrvekNodeProxy::peerCount),
                          blocks = read(&OrvekNodeProxy::blockCount), registry = read(&OrvekNodeProxy::registryCount),
                          announcement = read(&OrvekNodeProxy::announcement),
                          connectivity = read(&OrvekNodeProxy::connectivity), version = read(&OrvekNodeProxy::version);
        const MenuState state{status, peers, blocks, registry, announcement, connectivity, version, false, false};
        const bool unchanged = read(&OrvekNodeProxy::status) == status;
        if (!ok) return std::nullopt;
        lines.clear();
        for (const MenuEntry& entry : menuEntries(state))
            if (entry.kind == MenuEntry::Kind::information) lines.push_back(QString::fromStdString(entry.title));
        if (unchanged) break;
    }
    return lines;
}


// How often a quit that waits looks at the copy it asked, and how long that copy has to answer.
constexpr int quitCheckMs = 3000;
constexpr int quitAnswerMs = 10000;

bool ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Until the copy has left the bus, which it does as it ends, once its node has stopped: that may
// take as long as the node takes, so the wait has no limit, but it is never silent, and it ends with
// the reason when the copy asked stops answering or shows that it is not quitting after all. Its
// own connection is watched, not the name, which may pass straight to another copy waiting for it.
int waitUntilGone(QDBusConnection& bus, QDBusServiceWatcher& watcher, const QString& copy, pid_t pid) {
    int status = 0;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, qApp, [] { QCoreApplication::exit(0); });
    // The watcher was made before the call: a departure since then waits among its signals.
    if (!bus.interface()->isServiceRegistered(copy).value()) return 0;

    const QString who = pid > 0 ? QStringLiteral("Orvek Node (process %1)").arg(pid) : QStringLiteral("Orvek Node");
    bool noted = false;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, qApp, [&] {
        if (!noted) {
            std::fputs("Waiting for the node to stop\u2026\n", stderr);
            noted = true;
        }
        if (ended(pid)) {
            QCoreApplication::exit(0);
            return;
        }
        OrvekNodeProxy asked(copy, QString::fromLatin1(busPath), bus);
        asked.setTimeout(quitAnswerMs);
        const bool quitting = asked.quitting();
        const QDBusError error = asked.lastError();
        if (isGone(error) || ended(pid)) {
            QCoreApplication::exit(0);
            return;
        }
        if (error.isValid()) {
            complain(who + QStringLiteral(" stopped answering on the session bus while it was quitting (") +
                     (error.message().isEmpty() ? error.name() : error.message()) +
                     QStringLiteral("); it may still be running"));
            QCoreApplication::exit(1);
            return;
        }
        if (!quitting) {
            complain(who + QStringLiteral(" answered Quit but is not quitting; it is still running"));
            QCoreApplication::exit(1);
            return;
        }
        const QDBusReply<uint> behind = bus.interface()->servicePid(copy);
        if (pid > 0 && behind.isValid() && static_cast<pid_t>(behind.value()) != pid) {
            complain(QStringLiteral("the connection that was asked to quit is no longer %1's; stopped waiting for it")
                         .arg(who));
            QCoreApplication::exit(1);
        }
    });
    check.start(quitCheckMs);

    // Ctrl-C ends the wait, not the quit: the copy goes on stopping its node and then ends.
    linux_shell::SignalWatcher interrupted([&status](int signo) {
        complain(QStringLiteral("stopped waiting; Orvek Node goes on stopping its node and then quits"));
        status = 128 + signo;
        QCoreApplication::exit(status);
    });
    const int result = QCoreApplication::exec();
    return status != 0 ? status : result;
}

int run(const std::string& command) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        complain(QStringLiteral("Orvek Node cannot be reached: no session bus (%1)").arg(bus.lastError().message()));
        return 1;
    }
    // Who holds the name now.
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(name);
    if (!owner.isValid() || owner.value().isEmpty()) {
        complain(notRunning());
        return 1;
    }
    // The copy that answers now: later calls go to it alone, never to another that took the name since.
    OrvekNodeProxy copy(owner.value(), QString::fromLatin1(busPath), bus);
    if (command == "status") {
        QDBusError error;
        const std::optional<std::vector<QString>> lines = menuLines(copy, &error);
        if (!lines) return failed(error);
        for (const QString& line : *lines) printOut(line);
        return 0;
    }

    using Method = QDBusPendingReply<QString> (OrvekNodeProxy::*)();
    static const std::map<std::string, Method> methods = {
        {"start", &OrvekNodeProxy::StartNode}, {"stop", &OrvekNodeProxy::StopNode},
        {"refresh", &OrvekNodeProxy::RefreshStatus}, {"open-log", &OrvekNodeProxy::OpenNodeLog},
        {"quit", &OrvekNodeProxy::Quit},
    };
    const auto method = methods.find(command);
    if (method == methods.end()) return 2;
    // The process behind the copy, asked before the call: the quit waits as long as it lives.
    const QDBusReply<uint> pid = bus.interface()->servicePid(owner.value());
    QDBusServiceWatcher gone(owner.value(), bus, QDBusServiceWatcher::WatchForUnregistration);
    QDBusPendingReply<QString> reply = (copy.*(method->second))();
    reply.waitForFinished();
    // A start that ran and left no node: its reason is the menu's first line.
    if (reply.isError() && reply.error().name() == QLatin1String(busFailedError)) {
        printOut(reply.error().message());
        return 1;
    }
    if (reply.isError()) return failed(reply.error());
    if (command == "quit") return waitUntilGone(bus, gone, owner.value(), pid.isValid() ? static_cast<pid_t>(pid.value()) : 0);
    // A copy with nothing to open the log with (a service) answers with the log's path; one on a
    // desktop has opened it and answers with its menu's first line, which is not news here.
    if (command == "open-log") {
        const QString path = reply.value();
        if (path.startsWith(QLatin1Char('/'))) printOut(path);
        return 0;
    }

    // The copy answers once the command has run: its answer is the menu's first line as the
    // command left it.
    printOut(reply.value());
    return 0;
}

}  // namespace
}  // namespace orvek::bus

// Looked up by name with dlsym; its type is ClientEntry. It does not return.
extern "C" int orvek_menu_node_run_client(int argc, char** argv, const char* command) {
    QCoreApplication app(argc, argv);
    const int status = orvek::bus::run(command);
    // Everything is said: ends here, without the teardown of Qt's globals, which races Qt's own bus
    // thread still reading the connection and then prints warnings about types it no longer knows.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
