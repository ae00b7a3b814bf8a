/*
 * Declares the menu's input, a snapshot of display texts and two flags, and the functions that
 * turn it into entries and a tooltip.
 */
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/menu.h"

namespace orvek {

struct MenuState {
    // Views own nothing: the strings behind them must outlive the state.
    std::string_view status;
    std::string_view peerCount;
    std::string_view blockCount;
    std::string_view registryCount;
    std::string_view announcement;
    std::string_view networkStatus;
    std::string_view version;
    bool nodePresent = false;
    bool stopping = false;
};

std::vector<MenuEntry> menuEntries(const MenuState& state);

std::string toolTipText(std::string_view status);

}  // namespace orvek
