#pragma once
// Makes the delta that turns one release's unpacked tree into the next one's, in the form the updater
// applies (update/delta_rules.h): a file the same in both is taken from the old tree, a changed one
// is a zstd frame with the old file as its reference, a new one a zstd frame of its own.
#include <string>

#include "platform/result.h"
#include "update/feed.h"

namespace orvek::release {

struct DeltaMade {
    update::Digest fromContents{};
    update::Digest contents{};
    std::uint64_t same = 0, patched = 0, whole = 0;  // files of each kind
};

Result<DeltaMade> makeDelta(const std::string& oldTree, const std::string& fromVersion, const std::string& newTree,
                            const std::string& version, const std::string& output, int level);

}  // namespace orvek::release
