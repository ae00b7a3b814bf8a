#pragma once
// The one seam through which the updater's end-to-end tests change what an installed tree's updater
// trusts: defined by updater_test_hooks.cpp in the tests' copy of the desktop module, and by
// updater_without_test_hooks.cpp, which does nothing, in every module that ships.
#include "app/app_delegate.h"
#include "linux/update/self_updater.h"

namespace orvek::updater {

void applyTestHooks(UpdaterSettings& settings, const Startup& startup);

}  // namespace orvek::updater
