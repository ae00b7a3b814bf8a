#include <chrono>

#include "app/app_delegate.h"

namespace orvek {

void AppDelegate::stopNetwork() {
    if (!networkProcess) return;
    // Let go of it first, so that its own exit report finds no match and leaves the text alone.
    std::shared_ptr<platform::ChildProcess> runtime = std::move(networkProcess);
    networkProcess.reset();
    runtime->terminate();
    // The handle ignores signals once the runtime has been reaped, so the late kill never reaches
    // a process that merely inherited its identifier.
    platform_.loop.postDelayed(std::chrono::seconds(4), [runtime] {
        if (runtime->isRunning()) runtime->kill();
    });
    networkLog.reset();
    networkStatus = "Automatic connectivity stopped";
}

}  // namespace orvek
