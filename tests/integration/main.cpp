// The platform classes run on Qt's loop, so every test runs with a QCoreApplication in place.
#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    int status = RUN_ALL_TESTS();
    // Objects handed to deleteLater by the last test, so that the leak checker sees a clean exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
