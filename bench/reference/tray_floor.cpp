// The floor for the tray application: what any Qt 6 tray program that polls a daemon must spend.
// A tray icon, a 20-entry menu rebuilt whole every 15 seconds, one JSON POST and, when given, one
// https GET of the directory every 15 seconds.
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "poster.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QUrl url(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("http://[::1]:17676"));
    // The directory's node list, when given, over https with ORVEK_BENCH_CA trusted.
    const QUrl directory(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
    trustBenchAuthority();

    QPixmap pixmap(22, 22);
    pixmap.fill(QColor(40, 40, 40));
    QSystemTrayIcon tray{QIcon(pixmap)};
    QMenu menu;
    tray.setContextMenu(&menu);
    QByteArray last;
    auto rebuild = [&menu, &last] {
        menu.clear();
        menu.addAction(QStringLiteral("Reply: ") + QString::fromUtf8(last.left(40)))->setEnabled(false);
        for (int i = 1; i < 20; ++i) {
            if (i % 5 == 0) {
                menu.addSeparator();
                continue;
            }
            menu.addAction(QStringLiteral("Entry %1").arg(i));
        }
    };
    rebuild();
    tray.show();
    Poster poster(url, directory, [&](const QByteArray& reply) {
        last = reply;
        rebuild();
    });
    return QApplication::exec();
}
