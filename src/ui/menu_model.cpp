/*
 * Turns a MenuState into the complete list of menu entries, in display order, and into the
 * tooltip. Both results depend on the arguments alone, so each state change needs a fresh call.
 * Small helpers build the three kinds of row and copy the viewed text into owned strings.
 */
#include "ui/menu_model.h"

namespace orvek {

namespace {

MenuEntry information(std::string title) { return {MenuEntry::Kind::information, std::move(title), MenuCommand::none, false}; }
MenuEntry command(std::string title, MenuCommand what, bool enabled = true) {
    return {MenuEntry::Kind::command, std::move(title), what, enabled};
}
// Relies on a default MenuEntry being a separator.
MenuEntry separator() { return {}; }

std::string joined(std::string_view literal, std::string_view field) {
    std::string out(literal);
    out += field;
    return out;
}

}  // namespace

// Start and Stop follow two flags. Without a node, Start is enabled and Stop is not; with a
// running node it is the reverse. While a node is stopping, nodePresent and stopping are both
// true, so both commands stay disabled until the node is gone.
std::vector<MenuEntry> menuEntries(const MenuState& s) {
    return {
        information(joined("Orvek Node · ", s.status)),
        information(joined("Connected peers: ", s.peerCount)),
        information(joined("Local blocks: ", s.blockCount)),
        information(joined("Recent network announcements: ", s.registryCount)),
        information(std::string(s.announcement)),
        separator(),
        command("Start Node", MenuCommand::startNode, !s.nodePresent),
        command("Stop Node", MenuCommand::stopNode, s.nodePresent && !s.stopping),
        command("Refresh Status", MenuCommand::refreshStatus),
        separator(),
        information(std::string(s.networkStatus)),
        command("About Automatic Connections", MenuCommand::aboutNetwork),
        command("Check for Updates…", MenuCommand::checkForUpdates),
        information(joined("Automatic updates enabled · v", s.version)),
        separator(),
        command("Log in to Web Wallet ↗", MenuCommand::openWallet),
        command("Open Node Log", MenuCommand::openLog),
        command("About Node Counts", MenuCommand::aboutCounts),
        separator(),
        command("Quit Orvek Node", MenuCommand::quit),
    };
}

std::string toolTipText(std::string_view status) { return joined("Orvek Node: ", status); }

}  // namespace orvek
