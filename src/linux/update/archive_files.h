#pragma once
// The release archive on disk: checked against the feed before anything reads its content, then
// unpacked into the staging folder.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

#include "platform/result.h"
#include "update/feed.h"

namespace orvek::updater {

// The update rules this side carries out on disk and on the network.
using namespace update;

using PublicKey = std::array<unsigned char, 32>;

// The compiled-in release key as 64 hexadecimal digits; nothing for an empty or malformed one.
std::optional<PublicKey> parsePublicKey(const std::string& hex);

// The release key's signature over the release's statement: what a feed says is believed only once
// this holds.
Status verifyStatement(const Release& release, const PublicKey& key);

// The signature, then size and SHA-256 of the downloaded archive.
Status verifyArchive(const std::string& path, const Release& release, const PublicKey& key);

// The release key's signature over `statement`.
Status verifySignature(const std::string& statement, const std::array<unsigned char, 64>& signature,
                       const PublicKey& key);

// The SHA-256 of what is left to read of `fd`; `what` says what it is, should it fail.
Result<Digest> sha256Of(int fd, const std::string& what);

// The size and SHA-256 of a file downloaded on a signed statement's word.
Status verifyDownload(const std::string& path, std::uint64_t size, const Digest& sha256);

// What unpacking an archive may cost. A release tree is about 80 MB and is compressed with an 8 MiB
// window, which is what the decoder holds in memory while it unpacks; the size limit leaves room for
// growth while an archive made to fill the disk or the memory (a misused release key, a broken
// release tool) stops early.
struct UnpackLimits {
    std::uint64_t maxTarBytes = 1024ull * 1024 * 1024;  // the tar stream, after decompression
    int maxWindowLog = 23;                               // the decoder's window: at most 8 MiB
};

// Unpacks a verified archive into `staging`, which must not exist yet. The archive is a ustar stream,
// either zstd-compressed (told by the zstd magic number; what releases are) or plain (older releases).
// The stream must end where it should: a compressed one complete, with nothing after it, and nothing
// but zeros after the tar's end. Every entry is checked before it is written, and nothing is written
// through a link: a refused entry or a failure removes the staging folder and leaves nothing anywhere
// else.
Status unpackArchive(const std::string& archivePath, const std::string& staging, const UnpackLimits& limits = {});

// "bin/x" as {"bin", "x"}.
std::vector<std::string> splitPath(const std::string& path);

// The folder that holds `parts`' last name below the folder `top`, opened without following a link
// anywhere on the way; folders not there yet are made as it goes.
Result<FileHandle> openParent(int top, const std::vector<std::string>& parts);

// Removes a folder and everything below it without following links; a missing one is fine.
Status removeTree(const std::string& path);

}  // namespace orvek::updater
