// Alerts show their texts as written: a description from outside may hold markup-like text.
#include "linux/desktop/desktop_shell.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(Alert, TitleAndInformativeTextShowAsPlainTextWithOneButton) {
    const std::string message = "Orvek Node could not start";
    const std::string informative = "The manifest /tmp/<b>a</b> & b/orvek-alpha.json could not be read.\n\nSecond";
    auto box = orvek::desktop::makeAlert(message, informative);

    int plainLabels = 0;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() == QString::fromStdString(message) || label->text() == QString::fromStdString(informative)) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            ++plainLabels;
        }
    }
    EXPECT_EQ(plainLabels, 2);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().front()), QMessageBox::Ok);
}

// Reading the ICNS loads every image plugin Qt has, so it waits for the first window, which still
// shows the icon; a file that cannot be read leaves the windows without one, as before.
TEST(Alert, TheApplicationIconIsReadWhenTheFirstAlertOpens) {
    const auto alertOnce = [](orvek::desktop::QtDialogs& dialogs) {
        QTimer::singleShot(0, [] {
            if (QWidget* box = QApplication::activeModalWidget()) box->close();
        });
        dialogs.alert("Orvek Node", "Testing the window icon.");
    };
    for (const char* file : {"/no-such-icon.icns", "/OrvekNode.icns"}) {
        QApplication::setWindowIcon(QIcon());
        orvek::desktop::QtDialogs dialogs;
        orvek::desktop::QtDesktop desktop(dialogs, nullptr);
        desktop.setApplicationIcon(std::string(ORVEK_RESOURCES_SOURCE_DIR) + file);
        EXPECT_TRUE(QApplication::windowIcon().isNull()) << file;
        alertOnce(dialogs);
        EXPECT_EQ(QApplication::windowIcon().availableSizes().contains(QSize(512, 512)),
                  std::string(file) == "/OrvekNode.icns")
            << file;
    }
}

}  // namespace
