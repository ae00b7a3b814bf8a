#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <variant>

#include "app/app_delegate.h"
#include "app/manifest.h"
#include "common/data_files.h"

namespace orvek {

void AppDelegate::applicationDidFinishLaunching() {
    if (Status launched = launchSteps(); !launched) {
        launchFailed(launched.error());
        return;
    }

    if (!smoke && platform_.desktop) {
        std::weak_ptr<bool> alive = alive_;
        statusItem = platform_.desktop->createStatusItem(joinPath(resources, "orvek-logo.png"),
                                                         [this, alive](MenuCommand command) {
                                                             if (alive.lock()) perform(command);
                                                         });
        platform_.desktop->setApplicationIcon(joinPath(resources, "OrvekNode.icns"));
    }
    rebuildMenu();

    platform::UserDefaults::Value resume = platform_.defaults.read(resumeAfterUpdateKey);
    platform_.defaults.remove(resumeAfterUpdateKey);
    const bool* stored = std::get_if<bool>(&resume);
    if (!stored || *stored) startNode();

    if (!smoke && platform_.desktop) {
        std::weak_ptr<bool> alive = alive_;
        updaterController = platform_.desktop->createUpdater([this, alive](std::function<void()> installNow) {
            return alive.lock() ? updaterWillInstallOnQuit(std::move(installNow)) : true;
        });
    }

    std::weak_ptr<bool> alive = alive_;
    timer = platform_.loop.schedule(std::chrono::seconds(15), true, [this, alive] {
        if (alive.lock()) spawn(refresh());
    });

    if (smoke) spawn(smokeTestLoop());
}

Status AppDelegate::launchSteps() {
    // A directory address that cannot be trusted is refused before anything is created on disk.
    if (!directorySetting_) return directorySetting_.error();

    if (Status created = fm.createDirectories(data, 0700); !created) return created;
    if (Status private_ = fm.makeFolderPrivate(data, 0700); !private_) return private_;

    // Close-on-exec (as every open of the file manager): a child that inherited the lock would keep
    // it after a crash of the application.
    Result<FileHandle> lock = fm.openRegularFile(dataFile("app.lock"), O_RDWR | O_CREAT, 0600);
    // A lock that cannot even be made (a full disk, a read-only folder, a link or a FIFO put in its
    // place) is no sign of another copy.
    if (!lock) return lock.error();
    lockFD = lock->release();
    if (::flock(lockFD, LOCK_EX | LOCK_NB) != 0)
        return NodeError{"Orvek Node is already running with this data folder."};
    // A copy killed while writing left its temporaries; with the lock, nobody else is writing them.
    fm.removeLeftoverTemporaries(data, {nodeConfigFile, rpcConfigFile, announcementKeyFile});

    const std::string manifestPath = joinPath(resources, "orvek-alpha.json");
    Result<std::string> text = fm.readFile(manifestPath);
    if (!text) return text.error();
    Result<Json> parsed = readManifest(*text, manifestPath);
    if (!parsed) return parsed.error();
    manifest = std::move(*parsed);
    return {};
}

void AppDelegate::launchFailed(const Error& error) {
    if (smoke) {
        platform_.console.printLine("FAIL: " + error.description);
        platform_.application.exit(1);
        return;
    }
    if (platform_.dialogs) platform_.dialogs->alert("Orvek Node could not start", error.description);
    platform_.application.requestTermination();
}

}  // namespace orvek
