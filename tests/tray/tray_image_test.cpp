// The tray picture: the mark filling its square at every size a panel asks for, readable on light and
// dark panels, the same shape as the installed symbolic icon, and named only when a host can find it.
#include "linux/desktop/tray_image.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using orvek::desktop::iconFromFile;
using orvek::desktop::iconThemeFolders;
using orvek::desktop::installedSymbolicIcon;
using orvek::desktop::paintGlyph;
using orvek::desktop::panelRecoloursSymbolicIcons;
using orvek::desktop::readLogo;
using orvek::desktop::statusGlyph;
using orvek::desktop::statusIcon;
using orvek::desktop::statusIconSides;

// Both paths are fixed at compile time by macros, so the tests do not depend on the working
// directory.
const QString resources = QStringLiteral(ORVEK_RESOURCES_SOURCE_DIR);
const QString symbolicSvg = QStringLiteral(ORVEK_ARTWORK_SOURCE_DIR) + "/orvek-menu-node-symbolic.svg";

// Bounding box of the pixels whose alpha is above 64 of 255, so faint antialiased edges do not
// widen it. Uniting with a null QRect gives the other rectangle, which lets the box start empty; a
// picture without ink returns a null rectangle of width 0.
QRect inkedArea(const QImage& image) {
    QRect area;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 64) area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}

// Pixels that stand out from the panel's colour once the picture is drawn on it.
int visiblePixels(const QImage& picture, QColor panel) {
    QImage drawn(picture.size(), QImage::Format_ARGB32);
    drawn.fill(panel);
    // The temporary painter is destroyed at the end of this statement, so painting has finished
    // before the pixels are read.
    QPainter(&drawn).drawImage(0, 0, picture);
    int count = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            // On a panel of grey 0x30 (48) a pixel needs grey 145 or more to count, on 0xf0 (240)
            // it needs 143 or less. No single opaque grey can therefore pass on both.
            if (std::abs(qGray(drawn.pixel(x, y)) - qGray(panel.rgb())) > 96) ++count;
        }
    }
    return count;
}

// Sets an environment variable, or unsets it for nullopt, and puts the earlier state back at the
// end of the scope. The name is kept as a bare pointer, so it must outlive the object; string
// literals do.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied because a later setenv or unsetenv may invalidate the pointer
        // getenv returned. An empty old_ means the variable was unset, which is different from
        // being set to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly over a value set in between.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TrayImage, TheGlyphFillsMostOfEverySlotAndStaysInside) {
    for (int side : {16, 20, 22, 24, 32, 48, 64}) {
        SCOPED_TRACE(side);
        const QImage picture = statusGlyph(side);
        ASSERT_EQ(picture.size(), QSize(side, side));
        // The limits below use integer division and round down: side 16 needs 13 pixels of ink
        // each way, 22 needs 18 and 64 needs 54.
        const QRect ink = inkedArea(picture);
        // A tray slot's neighbours (clock, battery, keyboard) fill it; so does the glyph.
        EXPECT_GE(ink.height(), side * 85 / 100);
        EXPECT_GE(ink.width(), side * 85 / 100);
        EXPECT_TRUE(QRect(0, 0, side, side).contains(ink));
    }
}

TEST(TrayImage, OneMonochromePictureReadsOnLightAndDarkPanels) {
    for (int side : statusIconSides) {
        SCOPED_TRACE(side);
        const QImage picture = statusGlyph(side);
        const QRect ink = inkedArea(picture);
        // The required count scales with the glyph's own box: ink of 20 by 20 must leave at least
        // 50 visible pixels on each of the four panels.
        for (QColor panel : {QColor(Qt::white), QColor(0xf0, 0xf0, 0xf0), QColor(0x30, 0x30, 0x30), QColor(Qt::black)}) {
            EXPECT_GE(visiblePixels(picture, panel), ink.width() * ink.height() / 8) << panel.name().toStdString();
        }
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // Equal red, green and blue at every pixel means no tint. ASSERT ends the test at
                // the first coloured pixel instead of reporting each one.
                const QRgb p = picture.pixel(x, y);
                ASSERT_TRUE(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)) << x << "," << y;
            }
        }
    }
}

// The installed symbolic icon and the application's own pictures are two drawings of one shape; a
// change to one alone would show a different icon on desktops that look the name up.
TEST(TrayImage, TheInstalledSymbolicIconHasTheShapeTheApplicationDraws) {
    constexpr int side = 128;
    QImageReader reader(symbolicSvg, "svg");
    // The size is set before reading so that the SVG is rendered at 128 by 128, the size the
    // application's glyph is drawn at.
    reader.setScaledSize(QSize(side, side));
    const QImage svg = reader.read().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(svg.isNull()) << reader.errorString().toStdString();

    QImage drawn(side, side, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels; without this fill, leftovers could count as ink.
    drawn.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is examined.
        QPainter painter(&drawn);
        paintGlyph(painter, side, Qt::black);
    }
    // Two renderers place edges a pixel apart; a shape that differs leaves pixels far from the other.
    const auto inked = [](const QImage& image, int x, int y) {
        // The bounds check is needed because the neighbourhood search below steps up to two pixels
        // past the edges. Ink here means at least half opaque.
        return x >= 0 && y >= 0 && x < image.width() && y < image.height() && qAlpha(image.pixel(x, y)) > 127;
    };
    // Counts ink pixels of one image that have no ink of the other within two pixels in either
    // direction, a 5 by 5 square. It sees only what the first image has too much of, which is why
    // it is called both ways round: a part missing from one drawing shows up in one direction
    // only.
    const auto strays = [&](const QImage& from, const QImage& to) {
        int count = 0;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                if (!inked(from, x, y)) continue;
                bool near = false;
                for (int dy = -2; dy <= 2 && !near; ++dy) {
                    for (int dx = -2; dx <= 2 && !near; ++dx) near = inked(to, x + dx, y + dy);
                }
                count += !near;
            }
        }
        return count;
    };
    int ink = 0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) ink += inked(drawn, x, y);
    }
    // Two blank images would have no strays and pass, so the drawing must first hold more than
    // 3276 inked pixels (128 * 128 / 5).
    ASSERT_GT(ink, side * side / 5);
    EXPECT_EQ(strays(svg, drawn), 0);
    EXPECT_EQ(strays(drawn, svg), 0);

    // One colour and fills only: recolouring desktops replace fills, and would leave a stroke grey.
    QFile file(symbolicSvg);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_FALSE(text.contains("stroke"));
    // With exactly one "fill=" in the file, the attribute string matched next has to be that one,
    // so no second, fixed colour can slip in.
    EXPECT_EQ(text.count("fill="), 1);
    EXPECT_TRUE(text.contains("class=\"ColorScheme-Text\" fill=\"currentColor\""));
}

TEST(TrayImage, OnlyPanelsThatRecolourSymbolicIconsAreHandedTheName) {
    // "ubuntu:GNOME" shows that the value may be a colon-separated list, and "gnome" that case
    // does not matter.
    for (const char* desktop : {"GNOME", "ubuntu:GNOME", "KDE", "gnome"}) {
        EXPECT_TRUE(panelRecoloursSymbolicIcons(QString::fromLatin1(desktop))) << desktop;
    }
    for (const char* desktop : {"", "XFCE", "MATE", "LXQt", "sway", "X-Cinnamon"}) {
        EXPECT_FALSE(panelRecoloursSymbolicIcons(QString::fromLatin1(desktop))) << desktop;
    }
}

TEST(TrayImage, TheIconDrawsEverySizeAskedAndCarriesTheNameItIsGiven) {
    const QIcon named = statusIcon(QStringLiteral("orvek-menu-node-symbolic"));
    EXPECT_EQ(named.name(), QStringLiteral("orvek-menu-node-symbolic"));
    EXPECT_TRUE(statusIcon(QString()).name().isEmpty());
    QList<QSize> expected;
    // The lists are compared in order, so the icon has to report its sizes in the order of
    // statusIconSides.
    for (int side : statusIconSides) expected << QSize(side, side);
    EXPECT_EQ(named.availableSizes(), expected);
    for (int side : {16, 22, 26}) {
        const QImage image = named.pixmap(side, side).toImage();
        EXPECT_EQ(image.size(), QSize(side, side));
        // QImages of different formats compare unequal even when they look the same, so the fresh
        // glyph is converted to the pixmap's format first. Pixel equality requires the icon to
        // give what statusGlyph draws at that size.
        EXPECT_EQ(image, statusGlyph(side).convertToFormat(image.format())) << side;
    }
}

TEST(TrayImage, TheNameIsHandedOverOnlyWhereTheDesktopLooksForIcons) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString installed = root.path() + "/share/icons";
    ASSERT_TRUE(QDir().mkpath(installed + "/hicolor/scalable/apps"));
    // QFile::copy does not create folders, so the path has to be made first.
    QFile::copy(symbolicSvg, installed + "/hicolor/scalable/apps/orvek-menu-node-symbolic.svg");
    ASSERT_TRUE(QDir().mkpath(root.path() + "/empty/icons/hicolor/scalable/apps"));

    // The first folder has the right layout but no icon, so the search must go on to the next one
    // instead of stopping at the first theme folder that exists.
    EXPECT_EQ(installedSymbolicIcon({root.path() + "/empty/icons", installed}), "orvek-menu-node-symbolic");
    EXPECT_EQ(installedSymbolicIcon({root.path() + "/empty/icons"}), "");
    EXPECT_EQ(installedSymbolicIcon({}), "");

    // This folder is never created, yet it is expected in the results: iconThemeFolders lists
    // places to look without checking that they exist.
    const std::string home = root.path().toStdString() + "/home";
    struct Case {
        std::optional<std::string> dataHome, dataDirs;
        QStringList expected;
    };
    const QString h = root.path() + "/home";
    // "/a::rel/x" splits into "/a", an empty entry and "rel/x", and only "/a/icons" is left; the
    // /usr defaults are not added, since one entry was usable. A relative or empty XDG_DATA_HOME
    // falls back to the folder under HOME, and empty variables give the same list as unset ones.
    for (const Case& c : {
             Case{std::nullopt, std::nullopt,
                  {h + "/.local/share/icons", "/usr/local/share/icons", "/usr/share/icons"}},
             Case{"/d", "/a:/b", {"/d/icons", "/a/icons", "/b/icons"}},
             // Relative entries are nobody's folder; empty ones are skipped.
             Case{"rel", "/a::rel/x", {h + "/.local/share/icons", "/a/icons"}},
             Case{"", "", {h + "/.local/share/icons", "/usr/local/share/icons", "/usr/share/icons"}},
         }) {
        // Declared inside the loop, these three restore the process's own environment before the
        // next case starts.
        ScopedVariable homeVariable("HOME", home);
        ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome);
        ScopedVariable dataDirs("XDG_DATA_DIRS", c.dataDirs);
        EXPECT_EQ(iconThemeFolders(), c.expected) << c.dataHome.value_or("(unset)") << " "
                                                  << c.dataDirs.value_or("(unset)");
    }
}

TEST(TrayImage, TheLogoReadsAsThePngItIsAndAFileOfAnotherFormatStillReads) {
    const QImage logo = readLogo(resources + "/orvek-logo.png");
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo, QImage(resources + "/orvek-logo.png"));
    // The file's contents decide, so an ICNS is accepted although a PNG is the usual logo. The
    // JSON file and the missing one below give a null image instead of an error.
    EXPECT_FALSE(readLogo(resources + "/OrvekNode.icns").isNull());
    EXPECT_TRUE(readLogo(resources + "/orvek-alpha.json").isNull());
    EXPECT_TRUE(readLogo(resources + "/no-such-logo.png").isNull());
}

TEST(TrayImage, TheApplicationIconBringsEverySizeOfItsIcns) {
    const QList<QSize> sizes = iconFromFile(resources + "/OrvekNode.icns").availableSizes();
    // Only presence is checked, so the ICNS may carry further sizes.
    for (int side : {16, 32, 64, 128, 256, 512}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    EXPECT_TRUE(iconFromFile(resources + "/orvek-alpha.json").isNull());
    EXPECT_TRUE(iconFromFile(resources + "/no-such-icon.icns").isNull());
}

}  // namespace
