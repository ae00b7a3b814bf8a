#pragma once
// The menu as a value: built whole from the state after every change, then handed to the shell.
#include <string>
#include <string_view>
#include <vector>

namespace orvek {

// What a menu entry does; the shell maps each to the controller's operation, so an entry never
// carries a closure over state that may be stale by the time it is picked.
enum class MenuCommand {
    none,
    startNode,
    stopNode,
    refreshStatus,
    aboutNetwork,
    checkForUpdates,
    openWallet,
    openLog,
    aboutCounts,
    quit,
};

struct MenuEntry {
    enum class Kind { information, command, separator };
    Kind kind = Kind::separator;
    std::string title;
    MenuCommand command = MenuCommand::none;
    bool enabled = false;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

}  // namespace orvek
