#pragma once
// The platform's desktop services on Qt Widgets: the tray, the application icon, opening addresses
// and files, modal alerts, and the updater.
#include <QMessageBox>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "linux/desktop/tray_host.h"
#include "platform/shell.h"

namespace orvek::desktop {

// Modal on a nested loop: refreshes, timers and child exits go on while an alert is open.
class QtDialogs final : public platform::Dialogs {
public:
    void alert(const std::string& message, const std::string& informative) override;

    // The application icon, read when the first window opens: reading an ICNS file makes Qt load
    // every image format plugin it has (and their libraries), which a tray application that never
    // opens a window would carry all day for nothing.
    void setWindowIconFile(std::string path) { iconFile_ = std::move(path); }

private:
    std::string iconFile_;
};

// Built apart from its showing, so that a test can read it without a modal loop.
std::unique_ptr<QMessageBox> makeAlert(const std::string& message, const std::string& informative);

class QtDesktop final : public platform::Desktop {
public:
    using UpdaterFactory = std::function<std::unique_ptr<platform::Updater>(platform::InstallOnQuitNotice)>;

    // After the QApplication. The updater is made by the application, which knows where it is
    // installed and how it ends. The application icon goes to the windows the dialogs open.
    QtDesktop(QtDialogs& dialogs, UpdaterFactory makeUpdater);
    ~QtDesktop() override;

    std::unique_ptr<platform::StatusItem> createStatusItem(const std::string& logoPath,
                                                           std::function<void(MenuCommand)> onCommand) override;
    void setApplicationIcon(const std::string& path) override;
    void openUrl(const std::string& url) override;
    void openFile(const std::string& path) override;
    std::unique_ptr<platform::Updater> createUpdater(platform::InstallOnQuitNotice notice) override;

    // Told whether a tray shows the status item, from its creation on.
    void whenTrayShownChanges(std::function<void(bool shown)> observer) { trayShown_ = std::move(observer); }

private:
    QtDialogs& dialogs_;
    UpdaterFactory makeUpdater_;
    SessionTrayHost trayHost_;
    std::function<void(bool shown)> trayShown_;
};

}  // namespace orvek::desktop
