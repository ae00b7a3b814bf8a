#pragma once
// The tray picture. Panels give a tray icon a square slot of 16 to 24 px; the 62:22 logo fitted into
// one shows as a thin smudge, so the tray shows a glyph of its own, the logo's mark redrawn to fill
// the square. The same glyph is installed as the symbolic icon orvek-menu-node-symbolic
// (packaging/artwork), which desktops that recolour symbolic icons draw in the panel's text colour.
#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>

#include <initializer_list>

class QPainter;

namespace orvek::desktop {

// The sizes the icon lists for a panel to choose from; it draws any other size asked for as well.
inline constexpr std::initializer_list<int> statusIconSides = {16, 22, 24, 32, 48, 64};

inline constexpr const char* symbolicIconName = "orvek-menu-node-symbolic";

// The mark in one colour, filling a square of this side at the painter's origin.
void paintGlyph(QPainter& painter, qreal side, const QColor& colour);

// The glyph in white with a dark halo around it. A StatusNotifierItem is not told the panel's
// colours, and panels come light (KDE's Breeze, many XFCE themes) and dark (GNOME's top bar,
// waybar), so the one picture must read on both: the white shape carries it on dark panels, the halo
// on light ones.
QImage statusGlyph(int side);

// The tray icon: the glyph at every size, named iconName when that is not empty, so that a host that
// finds the name in the icon theme draws the symbolic icon and one that does not takes the pictures.
QIcon statusIcon(const QString& iconName);

// Where icon themes are looked up, as the desktop's hosts do: $XDG_DATA_HOME/icons, then
// $XDG_DATA_DIRS/icons, each with its default when unset.
QStringList iconThemeFolders();

// The symbolic icon's name when it is installed in hicolor in one of those folders (a package under
// /usr, or scripts/install's copy in the user's data folder); empty otherwise, since a host handed a
// name it cannot find may draw nothing, or a generic "missing" picture, instead of the pixmaps.
QString installedSymbolicIcon(const QStringList& folders = iconThemeFolders());

// Whether the session's panel draws a symbolic icon in its own text colour, from XDG_CURRENT_DESKTOP:
// GNOME Shell and KDE Plasma do. The other panels (XFCE, MATE, LXQt, waybar) draw the file's own grey,
// which is faint on a light panel; they get the pixmaps, which read on any panel.
bool panelRecoloursSymbolicIcons(const QString& currentDesktop);

// The name to hand the panel with the pixmaps: the symbolic icon where it is installed and the
// panel recolours it, otherwise none.
QString symbolicIconForPanel();

// The logo file. Qt's format detection loads every image format plugin it has, with their libraries,
// and they stay loaded for the life of the tray; the logo is a PNG, which Qt reads by itself, so it is
// read as one first, and only a file that is something else goes through detection.
QImage readLogo(const QString& path);

// Every image in the file (an ICNS holds several sizes); a null icon when nothing can be read.
QIcon iconFromFile(const QString& path);

}  // namespace orvek::desktop
