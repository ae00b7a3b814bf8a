#pragma once
// The status item on a QSystemTrayIcon: the logo, the tool tip, and the menu, whose entries are
// replaced whole from the controller's list.
#include <QIcon>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/desktop/menu_label.h"
#include "linux/desktop/tray_host.h"
#include "platform/shell.h"

class QMenu;
class QObject;
class QSystemTrayIcon;

namespace orvek::desktop {

class TrayStatusItem final : public platform::StatusItem {
public:
    // Shows the icon at once when a tray runs, otherwise as soon as the host says one has appeared.
    TrayStatusItem(TrayHost& host, QIcon icon, std::function<void(MenuCommand)> onCommand);
    ~TrayStatusItem() override;
    TrayStatusItem(const TrayStatusItem&) = delete;
    TrayStatusItem& operator=(const TrayStatusItem&) = delete;

    void setMenu(std::vector<MenuEntry> entries) override;
    void setToolTip(const std::string& text) override;

    // Told at once whether a tray shows the item, and again at each change.
    void whenShownChanges(std::function<void(bool shown)> observer);

    // What is on show, for tests and for the tray itself; both absent until a tray runs.
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QMenu* menu() const { return menu_; }

private:
    void showInTray();
    void applyWanted();
    void fill(QMenu& menu, const std::vector<MenuEntry>& entries, LabelSyntax syntax);
    void popUpAtPointer();

    TrayHost& host_;
    QIcon icon_;
    std::function<void(MenuCommand)> onCommand_;
    std::optional<TrayProtocol> protocol_;
    LabelSyntax syntax_ = LabelSyntax::qtWidgets;
    std::optional<std::vector<MenuEntry>> wanted_;   // the controller's latest entries
    std::optional<std::vector<MenuEntry>> shown_;    // the entries on menu_
    std::string toolTip_;
    std::unique_ptr<QObject> context_;  // queued commands and rebuilds die with the item
    std::unique_ptr<QSystemTrayIcon> tray_;
    QMenu* menu_ = nullptr;             // the tray icon does not own its menu
    QPointer<QMenu> popUp_;             // a left click's menu under a StatusNotifierItem
    std::function<void(bool shown)> shownChanged_;
};

}  // namespace orvek::desktop
