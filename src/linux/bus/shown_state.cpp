#include "linux/bus/shown_state.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvek::bus {

namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

ShownState ShownState::from(const MenuState& state, std::string_view networkProblem) {
    ShownState shown;
    shown.status = text(state.status);
    shown.peerCount = text(state.peerCount);
    shown.blockCount = text(state.blockCount);
    shown.registryCount = text(state.registryCount);
    shown.announcement = text(state.announcement);
    shown.connectivityProblem = text(networkProblem);
    // Away from the menu its line may say more: the tray's own texts are fixed, these are ours.
    shown.connectivity = text(state.networkStatus);
    if (!networkProblem.empty()) shown.connectivity += QStringLiteral(" \u2014 ") + shown.connectivityProblem;
    shown.version = text(state.version);
    // The menu's own lines and enabling, so that no second copy of its rules can drift from them.
    shown.menu = menuEntries(state);
    shown.startEnabled = shown.offers(MenuCommand::startNode);
    shown.stopEnabled = shown.offers(MenuCommand::stopNode);
    return shown;
}

bool ShownState::offers(MenuCommand command) const {
    for (const MenuEntry& entry : menu) {
        if (entry.kind == MenuEntry::Kind::command && entry.command == command) return entry.enabled;
    }
    return false;
}

QString ShownState::title(MenuCommand command) const {
    for (const MenuEntry& entry : menu) {
        if (entry.kind == MenuEntry::Kind::command && entry.command == command) return text(entry.title);
    }
    return {};
}

QString ShownState::statusLine() const { return menu.empty() ? QString() : text(menu.front().title); }

}  // namespace orvek::bus
