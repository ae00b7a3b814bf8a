// Checks a release the way an installed application checks an update, with the same code:
//
//   orvek-release-check --key HEX --feed feed.json --archive FILE [--version V] [--architecture NAME]
//
// The feed must parse, its signed statement must hold and name this product and NAME (by default
// this machine's architecture) and not have expired, its archive address must name FILE, the
// archive must match the feed's size and SHA-256, and it must unpack under the updater's rules into a tree
// that can start (an executable bin/orvek-menu-node, the desktop module and the manifest). Prints one
// "PASS: " or "FAIL: " line; exits 0 or 1 (2 for a wrong command line). Every delta the feed names must
// be signed, and be the file of that name beside the archive with the size and SHA-256 signed for it.
//
//   orvek-release-check --make-delta NEW.tar.zst VERSION OLD.tar.zst OLD-VERSION OUTPUT [--level N]
//
// unpacks both archives under the updater's rules, writes the delta from the old release to the new
// one in OUTPUT, and applies it to the old tree with the updater's own code, which must give exactly
// the new tree. Prints "DELTA FROM-CONTENTS CONTENTS", the two trees' listing digests.
//
//   orvek-release-check --apply-delta TREE DELTA OUTPUT
//
// does what an installation does with a delta it has downloaded and verified: checks that TREE is the
// release the delta starts from, then builds OUTPUT (which must not exist) from it. Prints the time
// each step took and the process's peak memory, which is what bench/delta reports.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/hex.h"
#include "delta_maker.h"
#include "linux/update/archive_files.h"
#include "linux/update/delta_files.h"
#include "linux/architecture.h"
#include "update/feed.h"

namespace {

int fail(const std::string& why) {
    std::cout << "FAIL: " << why << std::endl;
    return 1;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct Scratch {
    std::string path;
    Scratch() {
        char name[] = "/tmp/orvek-release-check.XXXXXX";
        if (const char* made = ::mkdtemp(name)) path = made;
    }
    ~Scratch() {
        if (!path.empty()) (void)orvek::updater::removeTree(path);
    }
};

int makeDelta(int argc, char** argv) {
    if (argc != 7 && !(argc == 9 && std::string(argv[7]) == "--level")) {
        std::cerr << "usage: orvek-release-check --make-delta NEW.tar.zst VERSION OLD.tar.zst OLD-VERSION OUTPUT "
                     "[--level N]\n";
        return 2;
    }
    const int level = argc == 9 ? std::atoi(argv[8]) : 19;
    Scratch scratch;
    if (scratch.path.empty()) return fail("cannot make a scratch folder");
    const std::string newTree = scratch.path + "/new", oldTree = scratch.path + "/old", built = scratch.path + "/built";
    if (auto unpacked = orvek::updater::unpackArchive(argv[2], newTree); !unpacked)
        return fail(std::string(argv[2]) + ": " + unpacked.error().description);
    if (auto unpacked = orvek::updater::unpackArchive(argv[4], oldTree); !unpacked)
        return fail(std::string(argv[4]) + ": " + unpacked.error().description);
    auto made = orvek::release::makeDelta(oldTree, argv[5], newTree, argv[3], argv[6], level);
    if (!made) return fail("the delta could not be made: " + made.error().description);
    struct stat st {};
    if (::stat(argv[6], &st) != 0) return fail("the delta was not written");
    orvek::update::Delta delta;
    delta.from = argv[5];
    delta.fromContents = made->fromContents;
    delta.contents = made->contents;
    delta.size = static_cast<std::uint64_t>(st.st_size);
    if (auto applied = orvek::updater::applyDelta(argv[6], delta, oldTree, built); !applied)
        return fail("the application would not apply the delta it was given: " + applied.error().description);
    std::cerr << "orvek-release-check: delta from " << argv[5] << ": " << made->same << " files kept, " << made->patched
              << " patched, " << made->whole << " new, " << st.st_size << " bytes\n";
    std::cout << "DELTA " << orvek::hex(made->fromContents) << " " << orvek::hex(made->contents) << std::endl;
    return 0;
}

// The process's own memory, apart from the pages of the files it maps, sampled while it lives: Linux
// keeps no peak of it.
class OwnMemory {
public:
    OwnMemory() : sampler_([this] {
        const long page = ::sysconf(_SC_PAGESIZE);
        while (!done_) {
            long size = 0, resident = 0, shared = 0;
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld %ld %ld", &size, &resident, &shared) == 3)
                    peak_ = std::max<long>(peak_, (resident - shared) * page / 1024);
                std::fclose(statm);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~OwnMemory() { stop(); }
    long peak() {
        stop();
        return peak_;
    }

private:
    void stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

int applyDelta(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: orvek-release-check --apply-delta TREE DELTA OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::string head(orvek::update::maxDeltaHeaderBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    auto header = orvek::update::parseDeltaHeader(head);
    if (!header) return fail(std::string(argv[3]) + ": " + header.error().description);
    struct stat st {};
    if (::stat(argv[3], &st) != 0) return fail(std::string("cannot read ") + argv[3]);
    orvek::update::Delta delta;
    delta.from = header->first.from;
    delta.fromContents = header->first.fromContents;
    delta.contents = header->first.contents;
    delta.size = static_cast<std::uint64_t>(st.st_size);
    OwnMemory own;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto installed = orvek::updater::treeDigest(argv[2]);
    if (!installed) return fail(installed.error().description);
    if (*installed != delta.fromContents) return fail(std::string(argv[2]) + " is not release " + delta.from + " as published");
    const auto checked = Clock::now();
    if (auto applied = orvek::updater::applyDelta(argv[3], delta, argv[2], argv[4]); !applied)
        return fail(applied.error().description);
    const auto built = Clock::now();
    const long ownPeak = own.peak();
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::cout << "APPLIED check " << seconds(checked - start) << " s, build " << seconds(built - checked)
              << " s, peak resident " << usage.ru_maxrss << " KiB, of it its own (not mapped files) " << ownPeak << " KiB" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--make-delta") return makeDelta(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--apply-delta") return applyDelta(argc, argv);
    std::string keyHex, feedPath, archivePath, expectedVersion;
    std::string architecture = orvek::linux_shell::buildArchitecture.release;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "orvek-release-check: " << option << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--key") keyHex = value;
        else if (option == "--feed") feedPath = value;
        else if (option == "--archive") archivePath = value;
        else if (option == "--version") expectedVersion = value;
        else if (option == "--architecture") architecture = value;
        else {
            std::cerr << "orvek-release-check: unknown option " << option << "\n";
            return 2;
        }
    }
    if (keyHex.empty() || feedPath.empty() || archivePath.empty()) {
        std::cerr << "usage: orvek-release-check --key HEX --feed feed.json --archive FILE [--version V] "
                     "[--architecture NAME]\n";
        return 2;
    }

    const auto key = orvek::updater::parsePublicKey(keyHex);
    if (!key) return fail("the release key is not 64 hexadecimal digits");

    std::ifstream in(feedPath, std::ios::binary);
    if (!in) return fail("cannot read the feed " + feedPath);
    std::ostringstream text;
    text << in.rdbuf();
    auto release = orvek::update::parseFeed(text.str());
    if (!release) return fail("the application would refuse the feed: " + release.error().description);
    if (!expectedVersion.empty() && release->version != expectedVersion)
        return fail("the feed names version " + release->version + ", not " + expectedVersion);
    if (auto signedByUs = orvek::updater::verifyStatement(*release, *key); !signedByUs)
        return fail("the application would refuse the feed: " + signedByUs.error().description);
    switch (orvek::update::judgeRelease(*release, architecture, std::chrono::system_clock::now())) {
        case orvek::update::Mismatch::product: return fail("the feed is for " + release->product + ", not orvek-menu-node");
        case orvek::update::Mismatch::architecture:
            return fail("the feed is for " + release->architecture + ", not " + architecture);
        case orvek::update::Mismatch::expired: return fail("the feed expired at " + release->expiresText);
        case orvek::update::Mismatch::none: break;
    }
    // A static host serves the archive under its file name: the feed has to point at that name.
    if (baseName(release->url) != baseName(archivePath))
        return fail("the feed's address " + release->url + " does not name the archive " + baseName(archivePath));

    if (auto verified = orvek::updater::verifyArchive(archivePath, *release, *key); !verified)
        return fail("the application would refuse the archive: " + verified.error().description);

    for (const orvek::update::Delta& delta : release->deltas) {
        const std::string file = folderOf(archivePath) + "/" + baseName(delta.url);
        if (auto signedByUs = orvek::updater::verifyDeltaStatement(*release, delta, *key); !signedByUs)
            return fail("the application would refuse the delta from " + delta.from + ": " + signedByUs.error().description);
        if (auto verified = orvek::updater::verifyDownload(file, delta.size, delta.sha256); !verified)
            return fail("the application would refuse the delta " + file + ": " + verified.error().description);
    }

    Scratch scratchFolder;
    if (scratchFolder.path.empty()) return fail("cannot make a scratch folder");
    const std::string tree = scratchFolder.path + "/tree";
    std::string problem;
    if (auto unpacked = orvek::updater::unpackArchive(archivePath, tree); !unpacked)
        problem = "the application would refuse to unpack the archive: " + unpacked.error().description;
    else if (!isExecutableFile(tree + "/bin/orvek-menu-node"))
        problem = "the archive has no executable bin/orvek-menu-node";
    else if (!isFile(tree + "/lib/orvek-menu-node/orvek-menu-node-desktop.so"))
        problem = "the archive has no desktop module lib/orvek-menu-node/orvek-menu-node-desktop.so";
    else if (!isFile(tree + "/lib/orvek-menu-node/orvek-alpha.json"))
        problem = "the archive has no manifest lib/orvek-menu-node/orvek-alpha.json";
    if (!problem.empty()) return fail(problem);

    std::cout << "PASS: version " << release->version << " for " << release->architecture << ", " << release->size
              << " bytes, " << release->deltas.size() << " deltas, signed by " << keyHex << " until " << release->expiresText << std::endl;
    return 0;
}
