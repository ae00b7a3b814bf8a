#pragma once
// The state behind the menu, kept by the ways in that show it away from the tray (the session bus,
// the notification): the controller's texts outlive only its call.
#include <QString>

#include <vector>

#include "platform/menu.h"
#include "ui/menu_model.h"

namespace orvek::desktop {

struct ShownState {
    QString status;
    QString peerCount;
    QString blockCount;
    QString registryCount;
    QString announcement;
    QString connectivity;
    QString version;
    bool startEnabled = false;
    bool stopEnabled = false;
    std::vector<MenuEntry> menu;  // the entries as the tray shows them

    static ShownState from(const MenuState& state);
    // Whether the menu offers the command now: Start and Stop follow the node, the rest always.
    bool offers(MenuCommand command) const;
    QString title(MenuCommand command) const;
    // The menu's first line: "Orvek Node · " and the status.
    QString statusLine() const;
    friend bool operator==(const ShownState&, const ShownState&) = default;
};

}  // namespace orvek::desktop
