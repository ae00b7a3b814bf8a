// A release archive as it could arrive if the release key were ever misused: every header is read,
// and the whole input is unpacked for real into a private temporary folder. Whatever is accepted
// stays inside the tree: no absolute path or "..", no link that leads out, no hard link, device or
// pipe, no set-id, sticky or world-writable bits; a refused archive leaves nothing behind.
#include <cstdint>
#include <span>

#include "archive_checks.h"

using namespace orvek::fuzz::archive;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeRoot("orvek-archive-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every whole block as a header on its own.
    for (std::size_t offset = 0; offset + update::tarBlock <= size; offset += update::tarBlock) {
        std::span<const unsigned char, update::tarBlock> block(data + offset, update::tarBlock);
        auto header = update::parseTarHeader(block);
        if (!header || !*header) continue;
        auto clean = update::checkEntry(**header);
        if (clean) checkAcceptedEntry(**header, *clean);
    }

    // The whole input, unpacked as the updater does it.
    writeArchive(withChecksums(data, size));
    unpackAndCheck();
    return 0;
}
