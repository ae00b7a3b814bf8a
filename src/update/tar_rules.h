#pragma once
// The archive format of a release: POSIX ustar holding the installed tree (bin/, lib/, share/, …) at
// its top; releases compress it with zstd, and these rules see it decompressed. Only plain files, folders and symbolic links that stay inside the tree are
// ever unpacked.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/result.h"

namespace orvek::update {

inline constexpr std::size_t tarBlock = 512;

struct TarEntry {
    enum class Kind { file, directory, symlink, hardlink, device, fifo, other };
    Kind kind = Kind::other;
    std::string path;  // as written in the archive
    std::string linkTarget;
    unsigned mode = 0;
    std::uint64_t size = 0;  // bytes of content that follow the header, in whole blocks
};

// One 512-byte header. Nothing for a block of zeros, which ends the archive; an error for a header
// whose checksum or numbers cannot be read.
Result<std::optional<TarEntry>> parseTarHeader(std::span<const unsigned char, tarBlock> block);

// The path below the tree's top, "." components dropped ("./bin/x" → "bin/x"); an empty result is
// the top itself. An error says why the entry may not be unpacked: an absolute path, a "..", a link
// that leads out of the tree, a hard link, a device or any other kind of entry.
Result<std::string> checkEntry(const TarEntry& entry);

// The permission bits an unpacked entry gets: never set-id or sticky, never writable by others, and
// always readable and writable by the person (so that a later update can replace it).
unsigned safeMode(const TarEntry& entry);

}  // namespace orvek::update
