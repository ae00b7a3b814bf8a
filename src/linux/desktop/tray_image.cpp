#include "linux/desktop/tray_image.h"

#include <QDir>
#include <QFileInfo>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvek::desktop {

namespace {

// The mark on a 16-unit grid, the same shapes as orvek-menu-node-symbolic.svg: a ring (the node) on
// the left and three spokes to dots (its peers) on the right, spanning nearly the whole height. The
// strokes are thicker than the logo's so that they keep a whole pixel at 16 px.
constexpr qreal grid = 16.0;
constexpr QPointF ringCentre(5.6, 8.0);
constexpr qreal ringOuter = 4.9;
constexpr qreal ringInner = 2.9;
constexpr QPointF hub(9.5, 8.0);
constexpr QPointF peers[] = {{13.3, 2.3}, {14.2, 8.0}, {13.3, 13.7}};
constexpr qreal peerRadius = 1.7;
constexpr qreal spokeWidth = 1.4;

constexpr QColor haloColour(0, 0, 0);
constexpr qreal haloOpacity = 0.85;

QPainterPath glyphPath() {
    QPainterPath ring;
    ring.setFillRule(Qt::OddEvenFill);
    ring.addEllipse(ringCentre, ringOuter, ringOuter);
    ring.addEllipse(ringCentre, ringInner, ringInner);

    // Each shape is added by union: the spokes and the dots run in opposite directions, and drawn
    // as one path their overlaps would cancel out into holes.
    QPainterPath glyph = ring;
    for (QPointF peer : peers) {
        const QPointF along = peer - hub;
        const qreal length = std::hypot(along.x(), along.y());
        const QPointF across(-along.y() / length * spokeWidth / 2, along.x() / length * spokeWidth / 2);
        QPainterPath spoke;
        spoke.addPolygon(QPolygonF{hub + across, peer + across, peer - across, hub - across, hub + across});
        QPainterPath dot;
        dot.addEllipse(peer, peerRadius, peerRadius);
        glyph = glyph.united(spoke).united(dot);
    }
    return glyph;
}

// Draws the glyph at whatever size is asked, so that no panel gets a picture scaled from another size.
class GlyphEngine final : public QIconEngine {
public:
    explicit GlyphEngine(QString name) : name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const int side = std::min(rect.width(), rect.height());
        painter->drawImage(QPoint(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2),
                           statusGlyph(side));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        if (side > 0) {
            QPainter(&canvas).drawImage((size.width() - side) / 2, (size.height() - side) / 2, statusGlyph(side));
        }
        return QPixmap::fromImage(canvas);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int side : statusIconSides) sizes << QSize(side, side);
        return sizes;
    }

    QString iconName() override { return name_; }
    QString key() const override { return QStringLiteral("orvek-glyph"); }
    QIconEngine* clone() const override { return new GlyphEngine(name_); }

private:
    QString name_;
};

QStringList searchList(const char* variable, const QString& fallback) {
    const QString value = QString::fromLocal8Bit(std::getenv(variable));
    QStringList folders;
    // Relative entries count for nothing, as in every other reader of these variables.
    for (const QString& folder : value.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(folder)) folders << folder;
    }
    if (folders.isEmpty() && !fallback.isEmpty()) folders = fallback.split(QLatin1Char(':'));
    return folders;
}

}  // namespace

void paintGlyph(QPainter& painter, qreal side, const QColor& colour) {
    static const QPainterPath path = glyphPath();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / grid, side / grid);
    painter.fillPath(path, colour);
    painter.restore();
}

QImage statusGlyph(int side) {
    QImage canvas(std::max(side, 0), std::max(side, 0), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    if (side <= 0) return canvas;

    // A halo of about a pixel at 16-24 px, a little more at the larger sides. The glyph is shrunk by
    // the halo's width so that the whole picture stays inside the square.
    const int halo = std::max(1, (side + 11) / 24);
    QImage dark(side, side, QImage::Format_ARGB32_Premultiplied);
    dark.fill(Qt::transparent);
    {
        QPainter painter(&dark);
        painter.translate(halo, halo);
        paintGlyph(painter, side - 2.0 * halo, haloColour);
    }

    QPainter painter(&canvas);
    painter.setOpacity(haloOpacity);
    // The halo: the dark glyph stamped around a disc, drawn once on a layer so that the stamps'
    // overlaps do not add up.
    QImage outline(side, side, QImage::Format_ARGB32_Premultiplied);
    outline.fill(Qt::transparent);
    {
        QPainter stamp(&outline);
        for (int dy = -halo; dy <= halo; ++dy) {
            for (int dx = -halo; dx <= halo; ++dx) {
                if (dx * dx + dy * dy <= halo * halo) stamp.drawImage(dx, dy, dark);
            }
        }
    }
    painter.drawImage(0, 0, outline);
    painter.setOpacity(1.0);
    painter.translate(halo, halo);
    paintGlyph(painter, side - 2.0 * halo, Qt::white);
    return canvas;
}

QIcon statusIcon(const QString& iconName) { return QIcon(new GlyphEngine(iconName)); }

QStringList iconThemeFolders() {
    QStringList folders;
    const QString home = QString::fromLocal8Bit(std::getenv("HOME"));
    const QStringList data = searchList("XDG_DATA_HOME", QDir::isAbsolutePath(home) ? home + "/.local/share" : QString())
                             + searchList("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));
    for (const QString& folder : data) folders << folder + "/icons";
    return folders;
}

QString installedSymbolicIcon(const QStringList& folders) {
    const QString name = QString::fromLatin1(symbolicIconName);
    for (const QString& folder : folders) {
        if (QFileInfo(folder + "/hicolor/scalable/apps/" + name + ".svg").isFile()) return name;
    }
    return {};
}

bool panelRecoloursSymbolicIcons(const QString& currentDesktop) {
    // A colon-separated list, most specific first ("ubuntu:GNOME", "KDE").
    for (const QString& desktop : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (desktop.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0 ||
            desktop.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString symbolicIconForPanel() {
    if (!panelRecoloursSymbolicIcons(QString::fromLocal8Bit(std::getenv("XDG_CURRENT_DESKTOP")))) return {};
    return installedSymbolicIcon();
}

QImage readLogo(const QString& path) {
    QImageReader png(path, "png");
    png.setAutoDetectImageFormat(false);
    QImage logo = png.read();
    return logo.isNull() ? QImage(path) : logo;
}

QIcon iconFromFile(const QString& path) {
    QImageReader reader(path);
    QIcon icon;
    if (!reader.canRead()) return icon;
    do {
        const QImage image = reader.read();
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    } while (reader.jumpToNextImage());
    return icon;
}

}  // namespace orvek::desktop
