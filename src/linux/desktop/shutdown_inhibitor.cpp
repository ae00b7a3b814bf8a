#include "linux/desktop/shutdown_inhibitor.h"

#include <fcntl.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

#include <utility>

namespace orvek::desktop {

namespace {

Q_LOGGING_CATEGORY(logindLog, "orvek.logind", QtInfoMsg)

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

ShutdownInhibitor::ShutdownInhibitor(std::function<void()> onShutdown)
    : onShutdown_(std::move(onShutdown)), bus_(QDBusConnection::systemBus()) {
    if (!bus_.isConnected()) {
        giveUp(QStringLiteral("no system bus"));
        return;
    }
    if (!(bus_.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        giveUp(QStringLiteral("the system bus cannot pass descriptors"));
        return;
    }
    usable_ = bus_.connect(logindService, logindPath, logindManager, QStringLiteral("PrepareForShutdown"), this,
                           SLOT(prepareForShutdown(bool)));
    if (!usable_) giveUp(QStringLiteral("cannot listen to logind"));
}

ShutdownInhibitor::~ShutdownInhibitor() = default;

void ShutdownInhibitor::setNodeRunning(bool running) {
    wanted_ = running;
    if (!running) {
        // Closing our descriptor gives the lock back.
        lock_ = QDBusUnixFileDescriptor();
        return;
    }
    if (usable_ && !lock_.isValid() && !pending_) requestLock();
}

void ShutdownInhibitor::requestLock() {
    QDBusMessage inhibit = QDBusMessage::createMethodCall(logindService, logindPath, logindManager, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("shutdown") << QStringLiteral("Orvek Node")
            << QStringLiteral("Stopping the ledger node cleanly") << QStringLiteral("delay");
    pending_ = true;
    // Asynchronous: the system bus, or logind starting up, must never hold the main loop.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(inhibit), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        pending_ = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
        if (reply.isError()) {
            giveUp(reply.error().message());
            return;
        }
        // The node may have come and gone while we waited; then the lock closes right here.
        if (!wanted_) return;
        lock_ = reply.value();
        // Qt's copy is close-on-exec already; a child holding it would hold the shutdown back for us.
        if (lock_.isValid()) ::fcntl(lock_.fileDescriptor(), F_SETFD, FD_CLOEXEC);
    });
}

void ShutdownInhibitor::prepareForShutdown(bool starting) {
    if (starting && onShutdown_) onShutdown_();
}

// Each way here leaves usable_ false for good, so this says it once at most.
void ShutdownInhibitor::giveUp(const QString& why) {
    usable_ = false;
    qCDebug(logindLog) << "no shutdown inhibitor:" << why;
}

}  // namespace orvek::desktop
