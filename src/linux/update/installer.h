#pragma once
// Putting a staged tree in place of the running one, and making sure something runs afterwards.
#include <string>
#include <string_view>
#include <vector>

#include "connectivity/network_rules.h"
#include "platform/result.h"
#include "update/install_rules.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

// The staged tree becomes the installation in one rename; the tree it replaces moves to `previous`
// (an older `previous` is removed first).
Status swapIn(const InstallLayout& layout);

// Starts a process of its own that outlives this one. Once this process has ended (and so has
// released the data folder's lock), it starts the installation's executable and waits for it to
// confirm its launch. If that process ends without confirming, the previous tree is swapped back
// and its executable started instead; the version that failed goes to `failed`. Either is started
// with `arguments`, the application's own (a service stays a service).
Status startRelaunchWatcher(const InstallLayout& layout, const std::string& dataFolder,
                            const std::vector<std::string>& arguments = {});

// For a launch no relaunch watcher waits for, of a tree whose previous tree is still beside it (an
// update installed on the way out): starts a watcher for this very process, which does what the
// relaunch watcher does should this launch end without confirming. Call before the launch reads its
// manifest. Does nothing in a launch that is already watched or that is itself a rollback's.
void watchThisLaunch(const InstallLayout& layout, const std::string& dataFolder,
                     const std::vector<std::string>& arguments = {});

// For a launch that a service manager runs, which ends every process of the service with it and so
// leaves no room for a watcher: after this launch ended without confirming, with the previous tree
// still beside it and an update noted as being installed (the new version failed its first start),
// puts the previous tree back as a watcher would, without starting it: the manager starts it, told so
// by the exit status. Whether it did; never when another copy holds the data folder.
bool rollBackUnconfirmedLaunch(const InstallLayout& layout, const std::string& dataFolder);

// The same for a first start that died unconfirmed by a signal (a crash, a kill), which runs nothing
// on its way out: at the start of a managed copy, before anything else, the first start of an update
// notes that it is trying; a start that finds that note puts the previous tree back instead (the
// manager is then told to start it, as above). Whether it did.
bool rollBackAfterAnUnconfirmedStart(const InstallLayout& layout, const std::string& dataFolder);

// Whether a watcher waits for this launch's confirmation. A failure of such a launch is answered
// by the rollback, at once, so it is told on stderr rather than in a dialog that would hold the
// process (and with it the rollback) until somebody closes it.
bool launchIsWatched();

// In a watched process: tells the watcher that the launch went well. Then the previous tree, kept
// for a rollback, is no longer needed and is removed, and so are a failed tree and the installing
// note. Harmless in any other process.
void confirmLaunch(const InstallLayout* layout, const std::string& dataFolder);

// In the data folder: the version being installed is noted before the swap; a rollback renames
// the note to the rolled-back one, so that the updater does not install that version again.
inline constexpr const char* installingNote = "update-installing";
inline constexpr const char* rolledBackNote = "update-rolled-back";
// In the data folder, while the first start of an update that a service manager runs has not confirmed.
inline constexpr const char* startAttemptedNote = "update-start-attempted";

inline constexpr const char* confirmDescriptorVariable = "ORVEK_UPDATE_CONFIRM_FD";
// Set for the previous version started by a rollback: it is never watched, so that a version that
// cannot launch either is never exchanged back and forth.
inline constexpr const char* rolledBackVariable = "ORVEK_UPDATE_ROLLED_BACK";
static_assert(std::string_view(applicationOnlyVariables[0]) == confirmDescriptorVariable &&
              std::string_view(applicationOnlyVariables[1]) == rolledBackVariable,
              "the children's environment must be cleared of exactly these");

}  // namespace orvek::updater
