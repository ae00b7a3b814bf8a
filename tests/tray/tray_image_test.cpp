// The tray picture: the whole logo, aspect kept, centred in square pixmaps, readable on any panel.
#include "linux/desktop/tray_image.h"

#include <QColor>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using orvek::desktop::iconFromFile;
using orvek::desktop::readLogo;
using orvek::desktop::squareLogo;
using orvek::desktop::statusIcon;
using orvek::desktop::statusIconSides;

const QString resources = QStringLiteral(ORVEK_RESOURCES_SOURCE_DIR);

QRect inkedArea(const QImage& image) {
    QRect area;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}

// Pixels that stand out from the panel's colour once the picture is drawn on it.
int visiblePixels(const QImage& picture, QColor panel) {
    QImage drawn(picture.size(), QImage::Format_ARGB32);
    drawn.fill(panel);
    QPainter(&drawn).drawImage(0, 0, picture);
    int count = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (std::abs(qGray(drawn.pixel(x, y)) - qGray(panel.rgb())) > 96) ++count;
        }
    }
    return count;
}

TEST(TrayImage, TheWholeLogoIsCentredInEachSquareWithoutBeingStretched) {
    const QImage logo(resources + "/orvek-logo.png");
    ASSERT_FALSE(logo.isNull());
    for (int side : statusIconSides) {
        SCOPED_TRACE(side);
        const QImage picture = squareLogo(logo, side);
        ASSERT_EQ(picture.size(), QSize(side, side));
        const QRect ink = inkedArea(picture);
        // Wide logo: it spans nearly the square's width, and keeps its height well under it.
        EXPECT_GE(ink.width(), side * 85 / 100);
        EXPECT_GE(ink.height(), side / 4);
        EXPECT_LE(ink.height(), side / 2);
        EXPECT_LE(std::abs(ink.left() - (side - 1 - ink.right())), 1);
        EXPECT_LE(std::abs(ink.top() - (side - 1 - ink.bottom())), 1);
    }
}

TEST(TrayImage, OneMonochromePictureReadsOnLightAndDarkPanels) {
    const QImage logo(resources + "/orvek-logo.png");
    for (int side : statusIconSides) {
        SCOPED_TRACE(side);
        const QImage picture = squareLogo(logo, side);
        const int area = inkedArea(picture).width() * inkedArea(picture).height();
        for (QColor panel : {QColor(Qt::white), QColor(0xf0, 0xf0, 0xf0), QColor(0x30, 0x30, 0x30), QColor(Qt::black)}) {
            EXPECT_GE(visiblePixels(picture, panel), area / 8) << panel.name().toStdString();
        }
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const QRgb p = picture.pixel(x, y);
                ASSERT_TRUE(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)) << x << "," << y;
            }
        }
    }
}

TEST(TrayImage, TheIconOffersEverySquareAndNothingForAMissingLogo) {
    const QIcon icon = statusIcon(QImage(resources + "/orvek-logo.png"));
    QList<QSize> expected;
    for (int side : statusIconSides) expected << QSize(side, side);
    EXPECT_EQ(icon.availableSizes(), expected);
    EXPECT_TRUE(statusIcon(QImage(resources + "/no-such-logo.png")).isNull());
}

TEST(TrayImage, TheLogoReadsAsThePngItIsAndAFileOfAnotherFormatStillReads) {
    const QImage logo = readLogo(resources + "/orvek-logo.png");
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo, QImage(resources + "/orvek-logo.png"));
    EXPECT_FALSE(readLogo(resources + "/OrvekNode.icns").isNull());
    EXPECT_TRUE(readLogo(resources + "/orvek-alpha.json").isNull());
    EXPECT_TRUE(readLogo(resources + "/no-such-logo.png").isNull());
}

TEST(TrayImage, TheApplicationIconBringsEverySizeOfItsIcns) {
    const QList<QSize> sizes = iconFromFile(resources + "/OrvekNode.icns").availableSizes();
    for (int side : {16, 32, 64, 128, 256, 512}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    EXPECT_TRUE(iconFromFile(resources + "/orvek-alpha.json").isNull());
    EXPECT_TRUE(iconFromFile(resources + "/no-such-icon.icns").isNull());
}

}  // namespace
