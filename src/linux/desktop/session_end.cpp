#include "linux/desktop/session_end.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <utility>

namespace orvek::desktop {

// Qt ends the loop on a Quit event: when the session manager tells the application to die (XSMP
// "Die"), when the platform asks it to terminate, and from QCoreApplication::quit(). Any of these
// would leave the node without its orderly stop, so each becomes a termination request instead, and
// the application ends once the node has exited.
//
// commitDataRequest is not used for this: a session manager sends it for a checkpoint ("save
// session") as well as before logging out, and a checkpoint must not stop the node.
SessionEnd::SessionEnd(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {
    qGuiApp->installEventFilter(this);
#if QT_CONFIG(sessionmanager)
    // The application is started by its autostart entry; a restored session would start a second copy,
    // which finds the data folder locked.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this,
            [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
    connect(qGuiApp, &QGuiApplication::saveStateRequest, this,
            [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
#endif
}

SessionEnd::~SessionEnd() {
    if (qGuiApp) qGuiApp->removeEventFilter(this);
}

bool SessionEnd::eventFilter(QObject* watched, QEvent* event) {
    if (watched != qGuiApp || event->type() != QEvent::Quit) return false;
    QMetaObject::invokeMethod(this, [this] { onEnd_(); }, Qt::QueuedConnection);
    return true;
}

}  // namespace orvek::desktop
