// Every test runs with a QApplication on the offscreen platform, which needs no display. No session
// bus either: a test without a tray host must not put a notification on the desktop of whoever runs it.
#include <QApplication>
#include <QEvent>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvek-tray-test-bus");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int status = RUN_ALL_TESTS();
    // Menus handed to deleteLater by the last test, so that the leak checker sees a clean exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
