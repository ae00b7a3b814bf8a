#pragma once
#include <optional>
#include <string>

#include "platform/result.h"

namespace orvek {

inline constexpr const char* defaultDirectoryUrl = "https://directory.orvek.network";

struct DirectorySettings {
    std::string baseUrl;  // scheme://host[:port], no trailing slash; paths are appended to it
    std::string host;     // the host name alone, as written into the node's configuration and shown
};

// The compiled-in directory, or ORVEK_DIRECTORY_URL when set. Only https is accepted, or plain http
// to this computer, since the directory's replies decide what the node announces and to whom.
Result<DirectorySettings> directorySettings(const std::optional<std::string>& override);

}  // namespace orvek
