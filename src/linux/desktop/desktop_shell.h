#pragma once
// The platform's desktop services on Qt Widgets: the tray, the application icon, opening addresses
// and files, modal alerts, and the updater.
#include <QMessageBox>

#include <functional>
#include <memory>
#include <string>

#include "linux/desktop/tray_host.h"
#include "platform/shell.h"

namespace orvek::desktop {

// Modal on a nested loop: refreshes, timers and child exits go on while an alert is open.
class QtDialogs final : public platform::Dialogs {
public:
    void alert(const std::string& message, const std::string& informative) override;
};

// Built apart from its showing, so that a test can read it without a modal loop.
std::unique_ptr<QMessageBox> makeAlert(const std::string& message, const std::string& informative);

// Stands in until the signed updater exists: a check tells plainly that there is nothing to check with.
class UnconfiguredUpdater final : public platform::Updater {
public:
    static constexpr const char* title = "Check for Updates";
    static constexpr const char* explanation =
        "No update service is configured in this build of Orvek Node, so updates cannot be checked. "
        "Install a newer version from where you got this one.";

    UnconfiguredUpdater(platform::Dialogs& dialogs, platform::InstallOnQuitNotice notice)
        : dialogs_(dialogs), installOnQuit_(std::move(notice)) {}

    void checkNow() override { dialogs_.alert(title, explanation); }

    // Where the signed updater will tell the controller that an update waits for the node to stop.
    const platform::InstallOnQuitNotice& installOnQuitNotice() const { return installOnQuit_; }

private:
    platform::Dialogs& dialogs_;
    platform::InstallOnQuitNotice installOnQuit_;
};

class QtDesktop final : public platform::Desktop {
public:
    // After the QApplication; the dialogs must outlive this object.
    explicit QtDesktop(platform::Dialogs& dialogs);
    ~QtDesktop() override;

    std::unique_ptr<platform::StatusItem> createStatusItem(const std::string& logoPath,
                                                           std::function<void(MenuCommand)> onCommand) override;
    void setApplicationIcon(const std::string& path) override;
    void openUrl(const std::string& url) override;
    void openFile(const std::string& path) override;
    std::unique_ptr<platform::Updater> createUpdater(platform::InstallOnQuitNotice notice) override;

private:
    platform::Dialogs& dialogs_;
    SessionTrayHost trayHost_;
};

}  // namespace orvek::desktop
