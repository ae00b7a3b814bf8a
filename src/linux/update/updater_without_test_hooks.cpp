// The shipped modules' side of applyTestHooks: nothing, so that what the updater trusts is the
// build's release key and the system's authorities alone.
#include "linux/update/updater_test_hooks.h"

namespace orvek::updater {

void applyTestHooks(UpdaterSettings&, const Startup&) {}

}  // namespace orvek::updater
