#include "linux/desktop/tray_image.h"

#include <QImageReader>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace orvek::desktop {

namespace {

constexpr QRgb haloColour = qRgba(0, 0, 0, 255);
constexpr qreal haloOpacity = 0.85;

// The logo's coverage, recoloured in one colour.
QImage tinted(const QImage& shape, QColor colour) {
    QImage out = shape;
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(out.rect(), colour);
    return out;
}

}  // namespace

QImage squareLogo(const QImage& logo, int side) {
    QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    if (logo.isNull() || side <= 0) return canvas;

    // Thick enough to show at the smallest side, thin enough to keep the logo's gaps at the larger ones.
    const int halo = std::max(1, (side + 11) / 22);
    const QSizeF fitted = QSizeF(logo.size()).scaled(side - 2.0 * halo, side - 2.0 * halo, Qt::KeepAspectRatio);
    const QRectF target((side - fitted.width()) / 2, (side - fitted.height()) / 2, fitted.width(), fitted.height());

    QImage shape(side, side, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, logo);
    }

    const QImage dark = tinted(shape, QColor::fromRgba(haloColour));
    QImage outline(side, side, QImage::Format_ARGB32_Premultiplied);
    outline.fill(Qt::transparent);
    {
        QPainter painter(&outline);
        for (int dy = -halo; dy <= halo; ++dy) {
            for (int dx = -halo; dx <= halo; ++dx) {
                if (dx * dx + dy * dy <= halo * halo) painter.drawImage(dx, dy, dark);
            }
        }
    }

    QPainter painter(&canvas);
    painter.setOpacity(haloOpacity);
    painter.drawImage(0, 0, outline);
    painter.setOpacity(1.0);
    painter.drawImage(0, 0, tinted(shape, Qt::white));
    return canvas;
}

QIcon statusIcon(const QImage& logo) {
    if (logo.isNull()) return {};
    QIcon icon;
    for (int side : statusIconSides) icon.addPixmap(QPixmap::fromImage(squareLogo(logo, side)));
    return icon;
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
