#pragma once
// The release archive on disk: checked against the feed before anything reads its content, then
// unpacked into the staging folder.
#include <array>
#include <string>

#include "platform/result.h"
#include "update/feed.h"

namespace orvek::update {

using PublicKey = std::array<unsigned char, 32>;

// The compiled-in release key as 64 hexadecimal digits; nothing for an empty or malformed one.
std::optional<PublicKey> parsePublicKey(const std::string& hex);

// Size, then SHA-256, then the release key's signature over the release's statement.
Status verifyArchive(const std::string& path, const Release& release, const PublicKey& key);

// Unpacks a verified archive into `staging`, which must not exist yet. Every entry is checked before
// it is written, and nothing is written through a link: a refused entry or a failure removes the
// staging folder and leaves nothing anywhere else.
Status unpackArchive(const std::string& archivePath, const std::string& staging);

// Removes a folder and everything below it without following links; a missing one is fine.
Status removeTree(const std::string& path);

}  // namespace orvek::update
