#include "linux/desktop/tray_status_item.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>

#include <utility>

namespace orvek::desktop {

// The item's accessible name is the application's display name, "Orvek Node": QSystemTrayIcon has no
// property of its own for it, and Qt hands the display name to the panel as the StatusNotifierItem's
// Title (its Id is the application name) and, under XEmbed, as the embedded window's title.
TrayStatusItem::TrayStatusItem(TrayHost& host, QIcon icon, std::function<void(MenuCommand)> onCommand)
    : host_(host), icon_(std::move(icon)), onCommand_(std::move(onCommand)), context_(std::make_unique<QObject>()) {
    if (host_.current()) {
        showInTray();
        return;
    }
    announceMissingTray();
    host_.whenAvailable([item = QPointer<QObject>(context_.get()), this] {
        if (item) showInTray();
    });
}

TrayStatusItem::~TrayStatusItem() {
    delete popUp_.data();
    // The icon leaves the panel before the menu it shows goes.
    tray_.reset();
    delete menu_;
}

void TrayStatusItem::showInTray() {
    protocol_ = host_.current();
    if (!protocol_) {  // gone again before we got to it
        host_.whenAvailable([item = QPointer<QObject>(context_.get()), this] {
            if (item) showInTray();
        });
        return;
    }
    syntax_ = *protocol_ == TrayProtocol::statusNotifier && !kdePlatformThemeLoaded() ? LabelSyntax::qtDbusmenu
                                                                                       : LabelSyntax::qtWidgets;
    tray_ = std::make_unique<QSystemTrayIcon>(icon_);
    tray_->setToolTip(toolTipText(toolTip_, *protocol_ == TrayProtocol::xembed));
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, context_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) popUpAtPointer();
                     });
    // One menu for the item's whole life, emptied and refilled at each rebuild. Handing the tray icon
    // a new menu object makes Qt's StatusNotifierItem delete the D-Bus adaptor of the old one while a
    // panel's request for it may already be queued, and Qt then reads the deleted adaptor (seen under
    // AddressSanitizer with xfce4-panel). The menu is set while still empty: Qt then announces each
    // entry added to the panel.
    menu_ = new QMenu;
    tray_->setContextMenu(menu_);
    QObject::connect(menu_, &QMenu::aboutToHide, context_.get(), [this] {
        QMetaObject::invokeMethod(context_.get(), [this] { applyWanted(); }, Qt::QueuedConnection);
    });
    // The entries are in place before the icon shows, so a panel reads the whole menu at once.
    applyWanted();
    tray_->show();
    if (shownChanged_) shownChanged_(true);
}

void TrayStatusItem::whenShownChanges(std::function<void(bool shown)> observer) {
    shownChanged_ = std::move(observer);
    if (shownChanged_) shownChanged_(tray_ != nullptr);
}

void TrayStatusItem::setMenu(std::vector<MenuEntry> entries) {
    wanted_ = std::move(entries);
    applyWanted();
}

void TrayStatusItem::setToolTip(const std::string& text) {
    // Every change makes the panel fetch and redraw the tool tip.
    if (text == toolTip_) return;
    toolTip_ = text;
    if (tray_) tray_->setToolTip(toolTipText(toolTip_, *protocol_ == TrayProtocol::xembed));
}

void TrayStatusItem::applyWanted() {
    if (!tray_ || !wanted_) return;
    // The controller rebuilds after every state change, and a panel fetches the whole layout again
    // for every change to the menu: an unchanged list is left alone.
    if (shown_ == wanted_) return;
    // Emptying a menu that Qt is drawing closes it under the pointer; the new entries wait until it
    // has closed (aboutToHide). A panel's own menu follows the changes while open.
    if (menu_->isVisible()) return;

    menu_->clear();
    fill(*menu_, *wanted_, syntax_);
    shown_ = wanted_;
}

void TrayStatusItem::fill(QMenu& menu, const std::vector<MenuEntry>& entries, LabelSyntax syntax) {
    for (const MenuEntry& entry : entries) {
        if (entry.kind == MenuEntry::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(menuLabel(entry.title, syntax));
        const bool command = entry.kind == MenuEntry::Kind::command;
        action->setEnabled(command && entry.enabled);
        if (!command) continue;
        QObject::connect(action, &QAction::triggered, context_.get(), [this, what = entry.command] {
            // Never from inside the entry's own signal: the command may open a modal dialog, or
            // rebuild the menu and so delete this very entry.
            QMetaObject::invokeMethod(context_.get(), [this, what] { onCommand_(what); }, Qt::QueuedConnection);
        });
    }
}

void TrayStatusItem::popUpAtPointer() {
    // Under Wayland the application is not told where the pointer is; the panel opens the menu itself.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !menu_) return;
    if (*protocol_ == TrayProtocol::xembed) {
        menu_->popup(QCursor::pos());
        return;
    }
    // A StatusNotifierItem's panel shows our menu on a right click and sends a left click to us:
    // Qt draws a menu of its own for it, in Qt's label syntax, from the entries on show. It is not
    // rebuilt while open, and goes when it closes.
    if (popUp_) return;
    popUp_ = new QMenu;
    fill(*popUp_, *wanted_, LabelSyntax::qtWidgets);
    QObject::connect(popUp_, &QMenu::aboutToHide, popUp_, &QObject::deleteLater);
    popUp_->popup(QCursor::pos());
}

}  // namespace orvek::desktop
