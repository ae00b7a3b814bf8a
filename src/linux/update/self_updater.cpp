#include "linux/update/self_updater.h"

#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "linux/http_client.h"
#include "linux/update/archive_download.h"
#include "linux/update/archive_files.h"
#include "linux/update/delta_files.h"
#include "linux/update/installer.h"
#include "linux/update/package_query.h"
#include "platform/files.h"
#include "update/feed.h"
#include "update/install_rules.h"
#include "update/version.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

namespace {


bool writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// "2027-01-18T12:00:00Z" as "2027-01-18 12:00 UTC".
std::string readableTime(const std::string& utc) { return utc.substr(0, 10) + " " + utc.substr(11, 5) + " UTC"; }

}  // namespace

struct SelfUpdater::Impl : std::enable_shared_from_this<Impl> {
    UpdaterSettings settings;
    // The feed and the archive are read with the system's authorities and the settings' extra
    // ones, if any.
    std::unique_ptr<linux_shell::CurlHttpClient> ownHttp;
    platform::HttpClient& http;
    platform::Dialogs* dialogs;
    platform::InstallOnQuitNotice notice;
    std::optional<InstallLayout> layout;
    Updatability updatability = Updatability::packageManaged;
    std::optional<PublicKey> key;
    QTimer timer;
    std::unique_ptr<platform::PendingRequest> feedRequest;
    std::unique_ptr<ArchiveDownload> download;
    std::optional<std::string> downloading;  // the version, while its archive comes
    std::shared_ptr<platform::ChildProcess> policyQuery;
    QTimer policyLimit;
    bool checking = false;
    bool answerWanted = false;  // somebody asked, and is owed a dialog
    // The version unpacked and waiting to be installed. Once set it is not cleared, so later
    // checks answer with it instead of downloading again.
    std::optional<std::string> staged;
    // Set at the first attempt, whether or not the swap succeeds.
    bool installed = false;

    Impl(UpdaterSettings s, platform::HttpClient& h, platform::Dialogs* d, platform::InstallOnQuitNotice n)
        : settings(std::move(s)),
          ownHttp(settings.extraCaCertificatesPem.empty()
                      ? nullptr
                      : std::make_unique<linux_shell::CurlHttpClient>(settings.extraCaCertificatesPem)),
          http(ownHttp ? *ownHttp : h),
          dialogs(d),
          notice(std::move(n)) {
        layout = layoutForResources(settings.resources);
        if (layout) {
            updatability = decideUpdatability({writable(layout->root), writable(folderOf(layout->root)),
                                               FileManager().exists(layout->root + "/CMakeCache.txt"), !isOwnTree(layout->root)});
        }
        key = parsePublicKey(settings.publicKeyHex);
    }

    std::string downloadPath() const { return settings.dataFolder + "/update-download.tar"; }
    std::string deltaPath() const { return settings.dataFolder + "/update-delta"; }

    // Gives an empty string when the note cannot be read. "1.4.0" and a line feed gives "1.4.0",
    // which feedArrived() compares as text with the feed's version: 1.4.0 is then held back, 1.4.1
    // is not.
    std::string noted(const char* note) const {
        // A version number and a line feed; anything larger is no note of ours.
        Result<std::string> text = FileManager().readRegularFile(settings.dataFolder + "/" + note, 256);
        if (!text) return {};
        return text->substr(0, text->find('\n'));
    }

    // Background checks end here in silence. The flag is cleared before the alert, so one request
    // gets one dialog.
    void answer(const CheckAnswer& text) {
        if (!answerWanted) return;
        answerWanted = false;
        if (dialogs) dialogs->alert(text.message, text.informative);
    }

    void fail(const std::string& reason) {
        downloading.reset();
        ::unlink(downloadPath().c_str());
        ::unlink(deltaPath().c_str());
        if (layout && !staged) (void)removeTree(layout->staging);
        checking = false;
        answer(failedAnswer(reason));
    }

    void check(bool asked) {
        answerWanted = answerWanted || asked;
        if (checking) {
            // A download can take a while on a slow line: the person hears now that one is under
            // way, and later how it ended.
            if (asked && downloading && dialogs) {
                const CheckAnswer text = downloadingAnswer(*downloading);
                dialogs->alert(text.message, text.informative);
            }
            return;
        }
        if (updatability != Updatability::updatable) {
            // Such an installation is never downloaded to; only a person who asks hears why.
            const std::string where = layout ? layout->root : settings.resources;
            if (updatability == Updatability::developmentBuild) return answer(developmentBuildAnswer(where));
            return askPackageManager(where);
        }
        if (staged) {
            answer(stagedAnswer(*staged));
            return;
        }
        if (!key) {
            answer(failedAnswer("This build of Orvek Node has no release key to verify updates with, so it "
                                "does not download any. Install a newer version from where you got this one."));
            return;
        }
        if (settings.feedUrl.empty()) {
            answer(failedAnswer(settings.feedProblem));
            return;
        }
        checking = true;
        platform::HttpRequest request;
        request.url = settings.feedUrl;
        request.timeout = std::chrono::seconds(30);
        std::weak_ptr<Impl> weak = weak_from_this();
        feedRequest = http.send(request, [weak](Result<platform::HttpResponse> reply) {
            if (auto self = weak.lock()) self->feedArrived(std::move(reply));
        });
    }

    // What apt could install, from apt's own lists; for a tree that is not the package's (copied into
    // /usr/local by hand), or when apt cannot say, the answer is where updates come from.
    void askPackageManager(const std::string& where) {
        if (!answerWanted || policyQuery) return;
        if (!settings.processes || where != settings.packageRoot) return answer(packageManagedAnswer(where));
        std::weak_ptr<Impl> weak = weak_from_this();
        auto started = queryPackagePolicy(*settings.processes, settings.aptCache,
                                          [weak, where](std::optional<PackagePolicy> policy) {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              self->policyQuery.reset();
                                              self->policyLimit.stop();
                                              self->answer(policy ? packageOfferAnswer(*policy)
                                                                  : packageManagedAnswer(where));
                                          });
        if (!started) return answer(packageManagedAnswer(where));
        policyQuery = std::move(*started);
        policyLimit.start(settings.aptCacheLimit);
    }

    void feedArrived(Result<platform::HttpResponse> reply) {
        feedRequest.reset();
        if (!reply) return fail("The update service could not be reached: " + reply.error().description + ".");
        if (reply->status != 200)
            return fail("The update service answered with HTTP status " + std::to_string(reply->status) + ".");
        auto release = parseFeed(reply->body);
        if (!release) return fail("The update service sent a feed that cannot be used: " + release.error().description + ".");
        // Nothing the feed says counts before its signature holds: not even "up to date".
        if (Status signedByUs = verifyStatement(*release, *key); !signedByUs)
            return fail("The update service sent a feed that cannot be used: " + signedByUs.error().description + ".");
        switch (judgeRelease(*release, settings.architecture, std::chrono::system_clock::now())) {
            case Mismatch::product:
                return fail("The update service offers \"" + release->product +
                            "\", which is not Orvek Node for Linux, so nothing was downloaded.");
            case Mismatch::architecture:
                return fail("The update service offers version " + release->version + " for " + release->architecture +
                            " computers, and this one is " + settings.architecture + ", so nothing was downloaded.");
            case Mismatch::expired:
                checking = false;
                return answer(staleFeedAnswer(readableTime(release->expiresText)));
            case Mismatch::none: break;
        }
        auto running = parseVersion(settings.runningVersion).value_or(std::vector<unsigned long>{});
        switch (compareWithRunning(*release, running)) {
            case Offer::same:
                checking = false;
                return answer(upToDateAnswer(settings.runningVersion));
            case Offer::older:
                checking = false;
                return answer(olderOfferAnswer(settings.runningVersion, release->version));
            case Offer::newer: break;
        }
        // A release that was installed here and could not start stays out until a newer one comes.
        if (noted(rolledBackNote) == release->version) {
            checking = false;
            return answer(rolledBackAnswer(settings.runningVersion, release->version));
        }
        // A staging folder left by an earlier attempt is never trusted: it is made again.
        if (Status cleared = removeTree(layout->staging); !cleared) return fail("The update could not be prepared: " + cleared.error().description + ".");
        if (const Delta* delta = usableDelta(*release)) return fetch(*release, delta);
        fetch(*release, nullptr);
    }

    // The feed's delta from the running release, when its signature holds and the installed tree is
    // still exactly that release; any doubt, and the full archive is taken.
    const Delta* usableDelta(const Release& release) const {
        const Delta* delta = deltaFrom(release, settings.runningVersion);
        if (!delta || !verifyDeltaStatement(release, *delta, *key)) return nullptr;
        auto inPlace = treeDigest(layout->root);
        if (inPlace && *inPlace == delta->fromContents) return delta;
        std::fprintf(stderr, "orvek-menu-node: the installed tree is not release %s as it was published (%s), so the "
                     "whole of %s is downloaded\n", settings.runningVersion.c_str(),
                     inPlace ? "it was changed since" : inPlace.error().description.c_str(), release.version.c_str());
        return nullptr;
    }

    // The delta when there is one, else the full archive.
    void fetch(const Release& release, const Delta* delta) {
        ArchiveDownload::Pace pace;
        pace.slowestBytesPerSecond = settings.slowestDownloadBytesPerSecond;
        pace.slowestWindow = settings.slowestDownloadWindow;
        download = std::make_unique<ArchiveDownload>(http, pace);
        downloading = release.version;
        std::weak_ptr<Impl> weak = weak_from_this();
        std::optional<Delta> part = delta ? std::optional<Delta>(*delta) : std::nullopt;
        download->start(delta ? delta->url : release.url, delta ? deltaPath() : downloadPath(),
                        delta ? delta->size : release.size, [weak, release, part](Status done) {
            // Out of the download's own callback before it is destroyed.
            QTimer::singleShot(0, [weak, release, part, done] {
                auto self = weak.lock();
                if (!self) return;
                if (part) self->deltaDownloaded(release, *part, done);
                else self->downloaded(release, done);
            });
        });
    }

    // A delta that fails anywhere costs only its download: the full archive follows in the same check.
    void deltaDownloaded(const Release& release, const Delta& delta, const Status& done) {
        download.reset();
        Status applied = done;
        if (applied) applied = verifyDownload(deltaPath(), delta.size, delta.sha256);
        if (applied) applied = applyDelta(deltaPath(), delta, layout->root, layout->staging);
        ::unlink(deltaPath().c_str());
        if (applied) return stageReady(release);
        std::fprintf(stderr, "orvek-menu-node: the update's delta from %s was not used (%s), so the whole of %s is "
                     "downloaded\n", delta.from.c_str(), applied.error().description.c_str(), release.version.c_str());
        if (Status cleared = removeTree(layout->staging); !cleared)
            return fail("The update could not be prepared: " + cleared.error().description + ".");
        fetch(release, nullptr);
    }

    void downloaded(const Release& release, const Status& done) {
        download.reset();
        const std::string nothing = " Nothing was installed.";
        if (!done) return fail("The update could not be downloaded: " + done.error().description + "." + nothing);
        if (Status verified = verifyArchive(downloadPath(), release, *key); !verified)
            return fail("The downloaded update was discarded because " + verified.error().description + "." + nothing);
        if (Status unpacked = unpackArchive(downloadPath(), layout->staging); !unpacked)
            return fail("The downloaded update was discarded because " + unpacked.error().description + "." + nothing);
        ::unlink(downloadPath().c_str());
        stageReady(release);
    }

    void stageReady(const Release& release) {
        downloading.reset();
        if (!FileManager().exists(layout->staging + "/bin/orvek-menu-node") ||
            !FileManager().exists(layout->staging + "/lib/orvek-menu-node/orvek-alpha.json"))
            return fail("The downloaded update was discarded because it does not hold an Orvek Node installation. "
                        "Nothing was installed.");

        checking = false;
        staged = release.version;
        answer(stagedAnswer(release.version));
        std::weak_ptr<Impl> weak = weak_from_this();
        if (notice) notice([weak] {
            if (auto self = weak.lock()) self->install(self->settings.relaunch);
        });
    }

    void install(bool relaunch) {
        if (installed || !staged || !layout) return;
        installed = true;
        const std::string note = settings.dataFolder + "/" + installingNote;
        // Private like everything else the application writes in the data folder; a note that cannot
        // be written only costs the rollback its record of which version failed.
        (void)FileManager().writeFileAtomically(note, *staged + "\n", 0600);
        if (Status swapped = swapIn(*layout); !swapped) {
            ::unlink(note.c_str());
            std::fprintf(stderr, "orvek-menu-node: the update to %s was not installed: %s\n", staged->c_str(),
                         swapped.error().description.c_str());
        }
        if (!relaunch) return;
        // Started even when the swap failed: the version in place then starts again, as the person
        // expects something to come back after the node was stopped for the update.
        if (!settings.serviceManagerRelaunches) {
            if (Status watching = startRelaunchWatcher(*layout, settings.dataFolder, settings.relaunchArguments);
                !watching)
                std::fprintf(stderr, "orvek-menu-node: %s\n", watching.error().description.c_str());
        }
        if (settings.endApplication) settings.endApplication();
    }
};

void watchFirstLaunch(const UpdaterSettings& settings) {
    if (auto layout = layoutForResources(settings.resources); layout && isOwnTree(layout->root))
        watchThisLaunch(*layout, settings.dataFolder, settings.relaunchArguments);
}

void LaunchAlerts::alert(const std::string& message, const std::string& informative) {
    // confirmLaunch() makes this false again, so alerts after a successful launch are shown as
    // usual.
    if (!launchIsWatched()) return shown_.alert(message, informative);
    std::fprintf(stderr, "orvek-menu-node: %s: %s\n", message.c_str(), informative.c_str());
}

SelfUpdater::SelfUpdater(UpdaterSettings settings, platform::HttpClient& http, platform::Dialogs* dialogs,
                         platform::InstallOnQuitNotice notice)
    : impl_(std::make_shared<Impl>(std::move(settings), http, dialogs, std::move(notice))) {
    // Being created means that this launch got past its manifest.
    confirmLaunch(impl_->layout && impl_->updatability == Updatability::updatable ? &*impl_->layout : nullptr,
                  impl_->settings.dataFolder);

    std::weak_ptr<Impl> weak = impl_;
    impl_->timer.setSingleShot(true);
    impl_->timer.setInterval(impl_->settings.firstCheck);
    QObject::connect(&impl_->timer, &QTimer::timeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->timer.setInterval(self->settings.interval);
        self->timer.start();
        self->check(false);
    });
    impl_->timer.start();
    // apt-cache's end comes through its exit report, as a failure, so that the answer is given once.
    impl_->policyLimit.setSingleShot(true);
    QObject::connect(&impl_->policyLimit, &QTimer::timeout, [weak] {
        if (auto self = weak.lock(); self && self->policyQuery) self->policyQuery->kill();
    });
}

// Quitting installs a staged update without starting it. The timer stops first, so that no new
// check begins meanwhile.
SelfUpdater::~SelfUpdater() {
    impl_->timer.stop();
    impl_->install(false);
}

void SelfUpdater::checkNow() { impl_->check(true); }

void SelfUpdater::checkInBackground() { impl_->check(false); }

const std::optional<std::string>& SelfUpdater::staged() const { return impl_->staged; }

}  // namespace orvek::updater
