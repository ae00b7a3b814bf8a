#pragma once
// The text forms behind small updates: the listing of an installed tree, whose digest names a release's
// contents, and the delta file that turns one release's tree into the next one's.
//
// A listing has a line per entry below the top, sorted by path as bytes, so that the same tree always
// lists the same:
//
//   d<TAB>PATH                      a folder
//   l<TAB>PATH<TAB>TARGET           a symbolic link
//   f<TAB>x|-<TAB>SIZE<TAB>SHA256<TAB>PATH   a file, executable or not, its size and content's SHA-256
//
// Only what the updater itself keeps of an unpacked tree is listed: the executable bit and the bytes,
// never owners, times or the other permission bits.
//
// A delta file is a short text header, the manifest and the payload:
//
//   orvek-menu-node delta 1
//   version 0.3.0
//   contents <64 hex>        the listing digest of the tree it makes
//   from 0.2.0
//   from-contents <64 hex>   the listing digest of the tree it starts from
//   manifest N               the manifest's length in bytes; it follows, then the payload
//
// The manifest lists the whole new tree as a listing does, each file line followed by where its bytes
// come from: "<TAB>s<TAB>0<TAB>0" the same file of the old tree, "<TAB>p<TAB>OFFSET<TAB>LENGTH" one zstd
// frame of the payload decompressed with the old file at the same path as its reference, and
// "<TAB>w<TAB>OFFSET<TAB>LENGTH" one zstd frame of the payload on its own. What the manifest does not
// list is gone from the new tree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "update/feed.h"

namespace orvek::update {

struct TreeEntry {
    enum class Kind { directory, symlink, file };
    Kind kind = Kind::file;
    std::string path;    // below the top, without "./"
    std::string target;  // of a link
    bool executable = false;
    std::uint64_t size = 0;
    Digest sha256{};
};

// True for a name a listing can hold: no tab, line feed or other control character.
bool isListableName(std::string_view name);

std::string listingLine(const TreeEntry& entry);

struct DeltaPart {
    enum class Source { same, patch, whole };
    TreeEntry entry;
    Source source = Source::same;
    std::uint64_t offset = 0;  // into the payload
    std::uint64_t length = 0;
};

std::string manifestLine(const DeltaPart& part);

struct DeltaHeader {
    std::string version;
    Digest contents{};
    std::string from;
    Digest fromContents{};
    std::uint64_t manifestBytes = 0;
};

inline constexpr std::size_t maxDeltaHeaderBytes = 512;
// A manifest names every entry of a tree of some thousands: far below this.
inline constexpr std::uint64_t maxManifestBytes = 16ull * 1024 * 1024;

std::string deltaHeaderText(const DeltaHeader& header);

// The header at the start of `text` and where the manifest begins in it.
Result<std::pair<DeltaHeader, std::size_t>> parseDeltaHeader(std::string_view text);

// Every part of a manifest, checked: paths that stay in the tree (checkEntry's rules), in strictly
// increasing order so that none comes twice, links that lead nowhere outside it, payload pieces
// that lie inside `payloadBytes`.
Result<std::vector<DeltaPart>> parseManifest(std::string_view text, std::uint64_t payloadBytes);

}  // namespace orvek::update
