#pragma once
// Small updates on disk: the listing of an installed tree, which tells whether it is still exactly
// the release a delta starts from, and the building of the next release's tree from it and a delta.
#include <cstdint>
#include <string>
#include <vector>

#include "linux/update/archive_files.h"
#include "platform/result.h"
#include "update/delta_rules.h"
#include "update/feed.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

// Every entry below `root`, sorted as a listing is, with each file's SHA-256. Anything a release
// never holds (a device, a pipe, a name no listing can hold) or that cannot be read is an error.
Result<std::vector<TreeEntry>> listTree(const std::string& root);

// The SHA-256 of the listing's lines: what a feed calls a release's contents.
Digest listingDigest(const std::vector<TreeEntry>& entries);
Result<Digest> treeDigest(const std::string& root);

// The delta's signed statement: what the feed says of it is believed only once this holds.
Status verifyDeltaStatement(const Release& release, const Delta& delta, const PublicKey& key);

struct DeltaLimits {
    std::uint64_t maxTreeBytes = 1024ull * 1024 * 1024;  // as for a full archive's tar stream
};

// Builds in `staging`, which must not exist yet, the tree `delta` makes of the tree at `oldRoot`, from
// the delta file at `deltaPath` whose size and SHA-256 were checked against the signed statement. The
// delta's header must be the one the statement describes, every entry is checked before it is
// written, nothing is written through a link, and the tree built must list to the signed digest:
// anything else removes the staging folder and is an error. Memory stays small whatever the sizes:
// the delta, the old files and the new ones are mapped, not read in.
Status applyDelta(const std::string& deltaPath, const Delta& delta, const std::string& oldRoot,
                  const std::string& staging, const DeltaLimits& limits = {});

}  // namespace orvek::updater
