// A compressed release archive as it could arrive if the release key were ever misused. The first
// byte says how the rest becomes the downloaded file:
//   0  the rest is the file as it is, so that the decoder meets damaged and hostile frames;
//   1  the rest is a tar (its headers summed again), compressed here: it must unpack exactly as the
//      same tar does uncompressed, to the same tree or refused by both;
//   2  as 1, then cut short: always refused;
//   3  as 1, with bytes after the frame that are no frame: always refused.
// Whatever is accepted obeys the rules of the plain archive harness, and a refused archive leaves
// nothing behind.
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "archive_checks.h"

using namespace orvek::fuzz::archive;
using orvek::fuzz::require;

namespace {

std::vector<unsigned char> compress(const std::vector<unsigned char>& tar, int level) {
    std::vector<unsigned char> out(ZSTD_compressBound(tar.size()));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), tar.data(), tar.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) std::abort();
    out.resize(size);
    return out;
}

// The unpacked tree as paths with their kind, content or link target, and permissions.
std::map<std::string, std::string> treeOf(const std::string& top) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string().substr(top.size());
        const fs::file_status st = it->symlink_status();
        std::string what = std::to_string(static_cast<unsigned>(st.permissions())) + " ";
        if (fs::is_symlink(st)) {
            what += "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            what += "folder";
        } else {
            what += "file " + std::to_string(fs::file_size(it->path()));
        }
        tree[path] = what;
    }
    return tree;
}

// Unpacks the archive written last; the tree it made, or nothing when refused.
std::optional<std::map<std::string, std::string>> unpackAndRead() {
    if (updater::unpackArchive(root + "/archive", staging).ok()) {
        auto tree = treeOf(staging);
        (void)updater::removeTree(staging);
        return tree;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeRoot("orvek-archive-zstd-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned control = data[0];
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;

    if ((control & 3) == 0) {
        writeArchive(std::span(rest, restSize));
        unpackAndCheck();
        return 0;
    }

    const std::vector<unsigned char> tar = withChecksums(rest, restSize);
    std::vector<unsigned char> frame = compress(tar, static_cast<int>((control >> 2) & 7) + 1);
    switch (control & 3) {
        case 1: {
            // A plain file that begins with the zstd magic number is read as compressed, by design.
            if (tar.size() >= 4 && tar[0] == 0x28 && tar[1] == 0xb5 && tar[2] == 0x2f && tar[3] == 0xfd) break;
            writeArchive(tar);
            const auto plain = unpackAndRead();
            writeArchive(frame);
            const auto unpacked = unpackAndRead();
            require(plain.has_value() == unpacked.has_value(), "a tar is accepted compressed exactly when it is plain");
            if (plain) require(*plain == *unpacked, "a compressed tar unpacks to the same tree as the plain one");
            // Then the properties themselves, on the compressed one.
            unpackAndCheck();
            break;
        }
        case 2:
            frame.resize(frame.size() - 1 - (control >> 5) % frame.size());
            writeArchive(frame);
            require(!unpackAndCheck(), "a compressed archive cut short is refused");
            break;
        case 3:
            // One byte cannot start another frame, of any kind.
            frame.push_back(static_cast<unsigned char>(control >> 2));
            writeArchive(frame);
            require(!unpackAndCheck(), "a compressed archive with bytes after its end is refused");
            break;
    }
    return 0;
}
