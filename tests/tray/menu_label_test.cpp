// Titles and tool tips from outside show exactly as written, in Qt's own menus and in a panel's.
#include "linux/desktop/menu_label.h"

#include <QKeySequence>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

using orvek::desktop::LabelSyntax;
using orvek::desktop::menuLabel;
using orvek::desktop::toolTipText;

// What Qt 6's own StatusNotifierItem does to a title on its way to the bus: the first '&' that is not
// the last character becomes '_', and nothing else changes (seen on the bus with gdbus).
QString exportedByQt(QString title) {
    const qsizetype first = title.indexOf(u'&');
    if (first >= 0 && first < title.size() - 1) title[first] = u'_';
    return title;
}

// How a panel shows a dbusmenu label: "__" is one underscore, any other underscore is not shown (the
// first marks the access key). GTK's own mnemonic reading agrees.
QString shownByPanel(const QString& label) {
    QString shown;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] != u'_') {
            shown += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == u'_') {
            shown += u'_';
            ++i;
        }
    }
    return shown;
}

// How Qt draws a title in its own menu: "&&" is one '&'; a lone '&' marks the access key.
QString drawnByQt(const QString& title) {
    QString shown;
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] == u'&' && i + 1 < title.size()) ++i;
        shown += title[i];
    }
    return shown;
}

const char* const outsideTexts[] = {
    "Orvek Node · Running",
    "",
    "a & b",
    "a && b",
    "R&D & more & more",
    "&",
    "ends with &",
    "my_runtime",
    "__init__ _x_",
    "my_data & co/node.log: Is a directory",
    "_&_&_",
    "<b>not bold</b> & 100%",
    "Automatic connectivity starting…",
};

TEST(MenuLabel, TextsFromOutsideShowExactlyInAPanelsMenu) {
    for (const char* text : outsideTexts) {
        EXPECT_EQ(shownByPanel(exportedByQt(menuLabel(text, LabelSyntax::qtDbusmenu))), QString::fromUtf8(text))
            << text;
    }
}

TEST(MenuLabel, TextsFromOutsideShowExactlyInQtsMenuAndTakeNoAccessKey) {
    for (const char* text : outsideTexts) {
        const QString label = menuLabel(text, LabelSyntax::qtWidgets);
        EXPECT_EQ(drawnByQt(label), QString::fromUtf8(text)) << text;
        EXPECT_TRUE(QKeySequence::mnemonic(label).isEmpty()) << text;
    }
}

TEST(MenuLabel, ToolTipsLookingLikeMarkupShowAsWritten) {
    for (const char* text : {"Orvek Node: Running", "Orvek Node: <b>x</b> & <i>y</i>", "a < b > c & d", "Orvek Node: "}) {
        const QString drawn = toolTipText(text, true);
        QString shown = drawn;
        // Qt's tool tip decides the same way whether to read its text as rich text.
        if (Qt::mightBeRichText(drawn)) {
            QTextDocument document;
            document.setHtml(drawn);
            shown = document.toPlainText();
        }
        EXPECT_EQ(shown, QString::fromUtf8(text)) << text;
        // A StatusNotifierItem's tool tip title is plain text to the panel.
        EXPECT_EQ(toolTipText(text, false), QString::fromUtf8(text)) << text;
    }
}

}  // namespace
