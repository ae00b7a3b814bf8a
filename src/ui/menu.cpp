#include "app/app_delegate.h"
#include "common/data_files.h"
#include "connectivity/network_rules.h"
#include "ui/dialog_texts.h"
#include "ui/menu_model.h"

namespace orvek {

void AppDelegate::rebuildMenu() {
    if (smoke) return;
    const MenuState shown{status,        peerCount,     blockCount,          registryCount, announcement,
                          networkStatus, ORVEK_VERSION, process != nullptr, stopping};
    if (statusItem) {
        statusItem->setMenu(menuEntries(shown));
        statusItem->setToolTip(toolTipText(status));
    }
    // Also without a status item: a copy without a desktop shows its menu only on the session bus.
    // The reason holds while runtimes end and are started again, and is said beside the lines that
    // tell of that; a fresh status file's line speaks for a runtime that runs.
    const bool restarting = networkStatus == networkReconnecting || networkStatus == networkConnecting;
    if (platform_.menuShown) platform_.menuShown(shown, restarting ? networkEndReason_ : std::string_view());
}

void AppDelegate::perform(MenuCommand command) {
    switch (command) {
        case MenuCommand::none: break;
        case MenuCommand::startNode: startNode(); break;
        case MenuCommand::stopNode: stopNode(); break;
        case MenuCommand::refreshStatus: refreshClicked(); break;
        case MenuCommand::aboutNetwork: aboutNetwork(); break;
        case MenuCommand::checkForUpdates: checkForUpdates(); break;
        case MenuCommand::openWallet: openWallet(); break;
        case MenuCommand::openLog: openLog(); break;
        case MenuCommand::aboutCounts: aboutCounts(); break;
        case MenuCommand::quit: quit(); break;
    }
}

void AppDelegate::openWallet() {
    if (platform_.desktop) platform_.desktop->openUrl(directory_.baseUrl + "/login");
}

void AppDelegate::openLog() {
    if (platform_.desktop) platform_.desktop->openFile(dataFile(nodeLogFile));
}

void AppDelegate::aboutCounts() {
    if (platform_.dialogs) platform_.dialogs->alert(countsDialogTitle, countsDialogText(directory_.host, architecture_));
}

void AppDelegate::aboutNetwork() {
    if (platform_.dialogs) platform_.dialogs->alert(networkDialogTitle, networkDialogText());
}

}  // namespace orvek
