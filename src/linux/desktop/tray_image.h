#pragma once
// The tray picture. Panels draw tray icons square, so the 62:22 logo is drawn aspect kept and centred
// in square pixmaps; a wide image handed over as it is would be squeezed to a few pixels' height.
#include <QIcon>
#include <QImage>

#include <initializer_list>

namespace orvek::desktop {

inline constexpr std::initializer_list<int> statusIconSides = {22, 44, 64};

// The logo's shape in white with a dark halo around it. A StatusNotifierItem does not learn the
// panel's colours, and panels come light (KDE's Breeze, many XFCE themes) and dark (GNOME's top bar),
// so one picture must read on both: the white shape carries it on dark panels, the halo on light ones.
QImage squareLogo(const QImage& logo, int side);

// The square pictures at every side in statusIconSides; a null icon when the logo is null.
QIcon statusIcon(const QImage& logo);

// The logo file. Qt's format detection loads every image format plugin it has, with their libraries,
// and they stay loaded for the life of the tray; the logo is a PNG, which Qt reads by itself, so it is
// read as one first, and only a file that is something else goes through detection.
QImage readLogo(const QString& path);

// Every image in the file (an ICNS holds several sizes); a null icon when nothing can be read.
QIcon iconFromFile(const QString& path);

}  // namespace orvek::desktop
