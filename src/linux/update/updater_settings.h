#pragma once
// The updater as the application runs it, in the tray or as a service. Compiled into each module that
// runs the application rather than into the updater's library, so that the copy of a module that the
// updater's end-to-end tests build gets their hooks.
#include <functional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "linux/update/self_updater.h"

namespace orvek::updater {

// With `watchLaunch`, also arranges, before the launch reads its manifest, for a failed first launch
// of an update to be rolled back (see watchFirstLaunch): call it before the controller launches. A
// copy that a service manager runs rolls back in its own process instead (rollBackUnconfirmedLaunch).
UpdaterSettings applicationUpdaterSettings(const Startup& startup, std::vector<std::string> ownArguments,
                                           std::function<void()> endApplication, bool watchLaunch = true);

}  // namespace orvek::updater
