/*
 * Builds a delta between two unpacked release trees. Both are listed and digested, then the new
 * listing is walked: an unchanged file is only named, a changed one is compressed against its
 * earlier content, and a new one is compressed alone. Manifest lines and frames gather in memory,
 * because the header, written first, carries the manifest's length. A path found only in the old
 * tree gets no line.
 */
#include "delta_maker.h"

#include <zstd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "linux/update/delta_files.h"
#include "update/delta_rules.h"

namespace orvek::release {

namespace {

using update::DeltaPart;
using update::TreeEntry;

// An empty file gives an empty string, not an error: inserting an empty buffer sets the fail bit
// on `text`, while the checks look at `in`.
Result<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{"cannot read " + path};
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return Error{"cannot read " + path};
    return text.str();
}

// The position of the highest set bit, that is log2 rounded down: 4095 gives 11, 4096 gives 12,
// and both 0 and 1 give 0.
unsigned highBit(std::uint64_t value) {
    unsigned bit = 0;
    while (value >>= 1) ++bit;
    return bit;
}

// One frame of `content`, with `reference` as its prefix when there is one. One thread: zstd's
// workers would see the reference only in their first piece.
Result<std::string> compress(const std::string& content, const std::string& reference, int level) {
    // The deleter frees the context on every return below.
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context) return Error{"not enough memory to compress"};
    ZSTD_CCtx* c = context.get();
    auto set = [&](ZSTD_cParameter parameter, int value) { return !ZSTD_isError(ZSTD_CCtx_setParameter(c, parameter, value)); };
    bool ok = set(ZSTD_c_compressionLevel, level) && set(ZSTD_c_contentSizeFlag, 1) && set(ZSTD_c_checksumFlag, 0);
    if (!reference.empty()) {
        // The window reaches back over the whole reference, as zstd --patch-from sets it.
        const unsigned windowLog = std::min(30u, std::max(10u, highBit(reference.size() + content.size()) + 1));
        // For 3,000,000 old and 3,000,000 new bytes the highest bit of the sum is 22, so the
        // window log is 23, and 8 MiB spans both. It is held between 10 and 30. From 8 MiB of
        // reference on, long distance matching is switched on too. zstd keeps only a pointer to
        // the prefix, and for the next frame alone, so `reference` must stay alive and unchanged
        // until ZSTD_compress2 returns.
        ok = ok && set(ZSTD_c_windowLog, static_cast<int>(windowLog)) &&
             (reference.size() < (8u << 20) || set(ZSTD_c_enableLongDistanceMatching, 1)) &&
             !ZSTD_isError(ZSTD_CCtx_refPrefix(c, reference.data(), reference.size()));
    }
    if (!ok) return Error{"zstd refused the compression settings"};
    // The bound is the worst case, so the frame fits in one call; the string is then cut to the
    // size really made.
    std::string out(ZSTD_compressBound(content.size()), '\0');
    const std::size_t made = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
    if (ZSTD_isError(made)) return Error{std::string("zstd could not compress: ") + ZSTD_getErrorName(made)};
    out.resize(made);
    return out;
}

}  // namespace

// The output is opened only after every entry has been handled, so an unreadable tree or a failed
// compression leaves an existing file at that path untouched.
Result<DeltaMade> makeDelta(const std::string& oldTree, const std::string& fromVersion, const std::string& newTree,
                            const std::string& version, const std::string& output, int level) {
    auto before = updater::listTree(oldTree);
    if (!before) return Error{"the earlier release: " + before.error().description};
    auto after = updater::listTree(newTree);
    if (!after) return Error{"the new release: " + after.error().description};
    std::map<std::string, const TreeEntry*> old;
    // The map points into `before`, which must not change while the map is in use.
    for (const TreeEntry& entry : *before) old[entry.path] = &entry;

    DeltaMade made;
    made.fromContents = updater::listingDigest(*before);
    made.contents = updater::listingDigest(*after);
    std::string manifest, payload;
    for (const TreeEntry& entry : *after) {
        DeltaPart part{entry};
        if (entry.kind == TreeEntry::Kind::file) {
            auto was = old.find(entry.path);
            const bool oldFile = was != old.end() && was->second->kind == TreeEntry::Kind::file;
            // Only content decides here; the rest of the entry comes from the new tree through
            // `part`.
            if (oldFile && was->second->size == entry.size && was->second->sha256 == entry.sha256) {
                part.source = DeltaPart::Source::same;
                ++made.same;
            } else {
                auto content = readWhole(newTree + "/" + entry.path);
                if (!content) return content.error();
                std::string reference;
                if (oldFile) {
                    auto read = readWhole(oldTree + "/" + entry.path);
                    if (!read) return read.error();
                    reference = std::move(*read);
                }
                // A patch against an empty file is no patch: the frame stands alone.
                part.source = reference.empty() ? DeltaPart::Source::whole : DeltaPart::Source::patch;
                ++(reference.empty() ? made.whole : made.patched);
                auto frame = compress(*content, reference, level);
                if (!frame) return Error{entry.path + ": " + frame.error().description};
                // Taken before the frame is appended, and counted from the start of the payload:
                // frames of 100 and 40 bytes get offsets 0 and 100.
                part.offset = payload.size();
                part.length = frame->size();
                payload += *frame;
            }
        }
        manifest += update::manifestLine(part);
    }
    update::DeltaHeader header{version, made.contents, fromVersion, made.fromContents, manifest.size()};
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << update::deltaHeaderText(header) << manifest << payload;
    // Closing flushes the buffer, so a write that fails only at the end still shows in the check
    // that follows.
    out.close();
    if (!out) return Error{"cannot write " + output};
    return made;
}

}  // namespace orvek::release
