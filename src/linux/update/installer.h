#pragma once
// Putting a staged tree in place of the running one, and making sure something runs afterwards.
#include <string>

#include "platform/result.h"
#include "update/install_rules.h"

namespace orvek::update {

// The staged tree becomes the installation in one rename; the tree it replaces moves to `previous`
// (an older `previous` is removed first).
Status swapIn(const InstallLayout& layout);

// Starts a process of its own that outlives this one. Once this process has ended (and so has
// released the data folder's lock), it starts the installation's executable and waits for it to
// confirm its launch. If that process ends without confirming, the previous tree is swapped back
// and its executable started instead.
Status startRelaunchWatcher(const InstallLayout& layout);

// In a process started by the watcher: tells it that the launch went well. Then the previous tree,
// kept for a rollback, is no longer needed and is removed. Harmless in any other process.
void confirmLaunch(const InstallLayout* layout);

inline constexpr const char* confirmDescriptorVariable = "ORVEK_UPDATE_CONFIRM_FD";

}  // namespace orvek::update
