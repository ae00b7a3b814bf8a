// A delta as it could arrive if the release key were ever misused, applied for real to a small
// installed tree: whatever happens, the installed tree and everything beside it stay as they were,
// a refused delta leaves nothing behind, and a tree it builds holds only what an unpacked archive may.
#include <cstdint>
#include <span>
#include <string>

#include "archive_checks.h"
#include "linux/update/delta_files.h"
#include "platform/files.h"

using namespace orvek::fuzz::archive;
using orvek::fuzz::require;

namespace {

std::string installed;
orvek::update::Digest installedDigest{};

void write(const std::string& path, const std::string& bytes) {
    if (!orvek::FileManager().writeFileAtomically(path, bytes, 0644, orvek::Flush::no)) std::abort();
}

}  // namespace

// The tree the seeds were made against (fuzz/corpus/update_delta/): a script, a library and a link.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeRoot("orvek-delta-fuzz");
    installed = root + "/installed";
    orvek::FileManager files;
    if (!files.createDirectories(installed + "/bin", 0755) || !files.createDirectories(installed + "/lib", 0755)) std::abort();
    std::string library(3000, '\0');
    unsigned state = 7;
    for (char& byte : library) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    write(installed + "/bin/run", "#!/bin/sh\necho 0.1.0\n");
    write(installed + "/lib/libdata.so", library);
    if (::symlink("libdata.so", (installed + "/lib/libdata.so.1").c_str()) != 0) std::abort();
    installedDigest = *orvek::updater::treeDigest(installed);
    std::atexit([] { (void)updater::removeTree(installed); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto header = update::parseDeltaHeader(text.substr(0, update::maxDeltaHeaderBytes));
    if (!header) return 0;
    // As the signed statement would describe it, so that the input reaches the manifest and the build.
    update::Delta delta;
    delta.from = header->first.from;
    delta.fromContents = header->first.fromContents;
    delta.contents = header->first.contents;
    delta.size = size;
    writeArchive(std::span(data, size));
    const orvek::Status applied = updater::applyDelta(root + "/archive", delta, installed, staging);
    require(*updater::treeDigest(installed) == installedDigest, "the installed tree is only read");
    if (!applied) {
        require(listing(root) == std::set<std::string>{"archive", "installed"}, "a refused delta leaves nothing behind");
        return 0;
    }
    require(listing(root) == std::set<std::string>{"archive", "installed", "staging"}, "nothing is written beside the tree");
    require(*updater::treeDigest(staging) == delta.contents, "an accepted tree is the one signed");
    ::nftw(staging.c_str(), checkUnpacked, 16, FTW_PHYS);
    require(updater::removeTree(staging).ok(), "a built tree can be removed whole");
    return 0;
}
