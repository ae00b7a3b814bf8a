#pragma once
// The desktop services of a copy that runs without a desktop: no status item and no application
// icon; what the tray would show in a window or hand to another program (an alert, the log, the
// wallet's address) goes to the call on the session bus that asked for it, or else to standard error,
// which a service manager keeps in its journal. The updater is the tray's own.
#include <functional>
#include <memory>
#include <string>

#include "platform/shell.h"

namespace orvek::bus {
class BusAnswers;
}

namespace orvek::service {

class HeadlessDesk final : public platform::Dialogs, public platform::Desktop {
public:
    using UpdaterFactory = std::function<std::unique_ptr<platform::Updater>(platform::InstallOnQuitNotice)>;

    HeadlessDesk(bus::BusAnswers& answers, UpdaterFactory makeUpdater);

    void alert(const std::string& message, const std::string& informative) override;

    std::unique_ptr<platform::StatusItem> createStatusItem(const std::string& logoPath,
                                                           std::function<void(MenuCommand)> onCommand) override;
    void setApplicationIcon(const std::string& path) override;
    void openUrl(const std::string& url) override;
    void openFile(const std::string& path) override;
    std::unique_ptr<platform::Updater> createUpdater(platform::InstallOnQuitNotice notice) override;

private:
    bus::BusAnswers& answers_;
    UpdaterFactory makeUpdater_;
};

}  // namespace orvek::service
