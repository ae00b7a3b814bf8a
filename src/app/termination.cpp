#include "app/app_delegate.h"

namespace orvek {

void AppDelegate::quit() {
    quitting = true;
    if (process) {
        stopNode();
        return;
    }
    platform_.application.requestTermination();
}

TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!process) return TerminateReply::now;
    quitting = true;
    stopNode();
    return TerminateReply::later;
}

void AppDelegate::checkForUpdates() {
    if (updaterController) updaterController->checkNow();
}

bool AppDelegate::updaterWillInstallOnQuit(std::function<void()> installNow) {
    const bool resume = process && !stopping;
    platform_.defaults.setBool(resumeAfterUpdateKey, resume);
    if (process) {
        installUpdate = std::move(installNow);
        stopNode();
    } else {
        // The updater gets its answer before the installation begins. A node started from the menu
        // in between must end first, as if the notice had found it running; a later notice that
        // found it running has stored its own action, which wins.
        platform_.loop.post([this, alive = std::weak_ptr<bool>(alive_), action = std::move(installNow)]() mutable {
            if (!alive.lock()) return;
            if (process) {
                if (!installUpdate) installUpdate = std::move(action);
                stopNode();
                return;
            }
            action();
        });
    }
    return true;
}

// Runs last in the node's termination handling: whatever waited for the node goes on now.
void AppDelegate::completeAfterNodeExit() {
    if (installUpdate) {
        auto action = std::move(installUpdate);
        installUpdate = nullptr;
        action();
        return;
    }
    if (!quitting) return;
    if (smoke) {
        endSmokeTest();
        return;
    }
    platform_.application.replyToTermination(true);
    platform_.application.requestTermination();
}

void AppDelegate::endSmokeTest() { platform_.application.exit(smokePassed ? 0 : 1); }

}  // namespace orvek
