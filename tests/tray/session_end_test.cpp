// The session manager's "die", like any QCoreApplication::quit(), must not end the loop behind the
// node's back: it becomes a termination request and the loop goes on.
#include "linux/desktop/session_end.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(SessionEnd, QuitBecomesATerminationRequestAndTheLoopGoesOn) {
    int requests = 0;
    orvek::desktop::SessionEnd sessionEnd([&requests] {
        ++requests;
        // The controller's answer once the node has gone.
        QTimer::singleShot(0, [] { QCoreApplication::exit(3); });
    });
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    EXPECT_EQ(QApplication::exec(), 3);
    EXPECT_EQ(requests, 1);
}

}  // namespace
