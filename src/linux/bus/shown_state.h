#pragma once
// The state behind the menu, kept by the ways in that show it away from the tray (the session bus,
// the notification): the controller's texts outlive only its call.
#include <QString>

#include <string_view>
#include <vector>

#include "platform/menu.h"
#include "ui/menu_model.h"

namespace orvek::bus {

struct ShownState {
    QString status;
    QString peerCount;
    QString blockCount;
    QString registryCount;
    QString announcement;
    // The menu's connectivity line, and after it why the last runtimes ended when they could not run.
    QString connectivity;
    QString connectivityProblem;
    QString version;
    bool startEnabled = false;
    bool stopEnabled = false;
    std::vector<MenuEntry> menu;  // the entries as the tray shows them

    static ShownState from(const MenuState& state, std::string_view networkProblem = {});
    // Whether the menu offers the command now: Start and Stop follow the node, the rest always.
    bool offers(MenuCommand command) const;
    QString title(MenuCommand command) const;
    // The menu's first line: "Orvek Node · " and the status.
    QString statusLine() const;
    friend bool operator==(const ShownState&, const ShownState&) = default;
};

}  // namespace orvek::bus
