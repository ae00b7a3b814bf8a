// The floor for the headless mode: a QCoreApplication that sends one JSON POST every 15 seconds.
#include <QCoreApplication>

#include "poster.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QUrl url(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("http://[::1]:17676"));
    QByteArray last;
    Poster poster(url, [&last](const QByteArray& reply) { last = reply; });
    return QCoreApplication::exec();
}
