// Alerts show their texts as written: a description from outside may hold markup-like text.
#include "linux/desktop/desktop_shell.h"

#include <QLabel>
#include <QPushButton>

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

}  // namespace
