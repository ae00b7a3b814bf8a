#pragma once
// JSON from outside (replies, the manifest, the status file, the update feed) read with bounds: a
// document may nest only so deep, and may cost only a small multiple of its size in memory. Every
// honest document of this system is a few levels deep and a few kilobytes; the bounds are there for
// the others, which would otherwise crash a recursive copy or take hundreds of megabytes.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace orvek {

inline constexpr std::size_t maxJsonDepth = 128;

// False when the text is not JSON, nests deeper than maxJsonDepth, or would take more than `limit`
// bytes of memory once parsed. Judged without building anything and without recursion, so any text
// can be judged.
bool jsonWithinBounds(std::string_view text, std::size_t limit);

// The memory a document of `size` bytes may cost: ten times its size, plus room for small ones.
inline constexpr std::size_t jsonMemoryLimit(std::size_t size) { return 10 * size + 256 * 1024; }

// The document, or an error: not JSON at all, or beyond the bounds.
Result<nlohmann::json> parseBoundedJson(std::string_view text);

}  // namespace orvek
