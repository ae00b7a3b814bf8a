// The floor for the headless mode: a QCoreApplication that sends one JSON POST every 15 seconds.
#include <QCoreApplication>

#include "poster.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QUrl url(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("http://[::1]:17676"));
    // The directory's node list, when given, over https with ORVEK_BENCH_CA trusted.
    const QUrl directory(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
    trustBenchAuthority();
    QByteArray last;
    Poster poster(url, directory, [&last](const QByteArray& reply) { last = reply; });
    return QCoreApplication::exec();
}
