// A tray application small enough to reason about completely, for checking the desktop harness
// itself: an information line that counts rebuilds, a command that rebuilds the menu, one that
// flips the enabling of another, and Quit. It follows the same rebuild rule as the real shell
// (new empty menu, hand it to the icon, then fill it), so a harness that keeps up with it keeps up
// with the application. ORVEK_FIXTURE_STALE_REBUILD=1 hands over a menu that is already filled,
// the way that leaves a StatusNotifierItem panel on the first menu for ever; the harness must
// notice that, or it would not notice the application doing it.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

namespace {

QIcon squareIcon() {
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0xe0, 0x40, 0x20));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 18, 18);
    return QIcon(pixmap);
}

class FixtureTray {
public:
    FixtureTray() : staleRebuild_(qEnvironmentVariableIntValue("ORVEK_FIXTURE_STALE_REBUILD") == 1) {
        tray_.setIcon(squareIcon());
        rebuild();
        tray_.show();
    }

private:
    void rebuild() {
        auto* menu = new QMenu;
        if (!staleRebuild_) tray_.setContextMenu(menu);
        QAction* info = menu->addAction(QStringLiteral("Fixture · rebuilt %1 times").arg(rebuilds_));
        info->setEnabled(false);
        menu->addSeparator();
        QObject::connect(menu->addAction(QStringLiteral("Rebuild Menu")), &QAction::triggered, menu, [this] {
            ++rebuilds_;
            // Triggered from inside the menu being replaced: finish the click first.
            QMetaObject::invokeMethod(qApp, [this] { rebuild(); }, Qt::QueuedConnection);
        });
        QAction* target = menu->addAction(QStringLiteral("Guarded Command"));
        target->setEnabled(guardedEnabled_);
        QObject::connect(menu->addAction(QStringLiteral("Toggle Guard")), &QAction::triggered, menu, [this] {
            guardedEnabled_ = !guardedEnabled_;
            ++rebuilds_;
            QMetaObject::invokeMethod(qApp, [this] { rebuild(); }, Qt::QueuedConnection);
        });
        menu->addSeparator();
        QObject::connect(menu->addAction(QStringLiteral("Quit Fixture")), &QAction::triggered, qApp,
                         [] { QCoreApplication::exit(0); });
        if (staleRebuild_) tray_.setContextMenu(menu);
        tray_.setToolTip(QStringLiteral("Fixture: %1").arg(rebuilds_));
        // The icon does not own its menu; the old one goes once the new one is in place.
        if (current_) current_->deleteLater();
        current_ = menu;
    }

    QSystemTrayIcon tray_;
    QPointer<QMenu> current_;
    int rebuilds_ = 0;
    bool guardedEnabled_ = true;
    const bool staleRebuild_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orvek-fixture-tray"));
    QApplication::setQuitOnLastWindowClosed(false);
    FixtureTray tray;
    std::printf("fixture tray ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
