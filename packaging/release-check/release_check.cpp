// Checks a release the way an installed application checks an update, with the same code:
//
//   orvek-release-check --key HEX --feed feed.json --archive FILE [--version V] [--architecture NAME]
//
// The feed must parse, its signed statement must hold and name this product and NAME (by default
// this machine's architecture) and not have expired, its archive address must name FILE, the
// archive must match the feed's size and SHA-256, and it must unpack under the updater's rules into a tree
// that can start (an executable bin/orvek-menu-node, the desktop module and the manifest). Prints one
// "PASS: " or "FAIL: " line; exits 0 or 1 (2 for a wrong command line).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "linux/update/archive_files.h"
#include "linux/update/release_architecture.h"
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

}  // namespace

int main(int argc, char** argv) {
    std::string keyHex, feedPath, archivePath, expectedVersion;
    std::string architecture = orvek::update::releaseArchitecture;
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

    const auto key = orvek::update::parsePublicKey(keyHex);
    if (!key) return fail("the release key is not 64 hexadecimal digits");

    std::ifstream in(feedPath, std::ios::binary);
    if (!in) return fail("cannot read the feed " + feedPath);
    std::ostringstream text;
    text << in.rdbuf();
    auto release = orvek::update::parseFeed(text.str());
    if (!release) return fail("the application would refuse the feed: " + release.error().description);
    if (!expectedVersion.empty() && release->version != expectedVersion)
        return fail("the feed names version " + release->version + ", not " + expectedVersion);
    if (auto signedByUs = orvek::update::verifyStatement(*release, *key); !signedByUs)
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

    if (auto verified = orvek::update::verifyArchive(archivePath, *release, *key); !verified)
        return fail("the application would refuse the archive: " + verified.error().description);

    char scratchTemplate[] = "/tmp/orvek-release-check.XXXXXX";
    const char* scratch = ::mkdtemp(scratchTemplate);
    if (!scratch) return fail("cannot make a scratch folder");
    const std::string tree = std::string(scratch) + "/tree";
    std::string problem;
    if (auto unpacked = orvek::update::unpackArchive(archivePath, tree); !unpacked)
        problem = "the application would refuse to unpack the archive: " + unpacked.error().description;
    else if (!isExecutableFile(tree + "/bin/orvek-menu-node"))
        problem = "the archive has no executable bin/orvek-menu-node";
    else if (!isFile(tree + "/lib/orvek-menu-node/orvek-menu-node-desktop.so"))
        problem = "the archive has no desktop module lib/orvek-menu-node/orvek-menu-node-desktop.so";
    else if (!isFile(tree + "/lib/orvek-menu-node/orvek-alpha.json"))
        problem = "the archive has no manifest lib/orvek-menu-node/orvek-alpha.json";
    (void)orvek::update::removeTree(scratch);
    if (!problem.empty()) return fail(problem);

    std::cout << "PASS: version " << release->version << " for " << release->architecture << ", " << release->size
              << " bytes, signed by " << keyHex << " until " << release->expiresText << std::endl;
    return 0;
}
