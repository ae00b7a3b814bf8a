#pragma once
// Fetches a release archive straight into a file, never holding more than a chunk in memory and never
// more than the feed said on disk. Construct after the QCoreApplication, on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace orvek::update {

class ArchiveDownload {
public:
    // `extraCaCertificatesPem`: authorities trusted beside the system's, for a test's private one.
    explicit ArchiveDownload(const std::vector<std::string>& extraCaCertificatesPem = {});
    ~ArchiveDownload();
    ArchiveDownload(const ArchiveDownload&) = delete;
    ArchiveDownload& operator=(const ArchiveDownload&) = delete;

    // Writes `url` to `path` (created with permissions 0600; an existing file is replaced) and calls
    // `done` from the loop. More than `expectedSize` bytes ends the transfer as a failure. The caller
    // removes the file after a failure. One download at a time; destroying this abandons it.
    void start(const std::string& url, const std::string& path, std::uint64_t expectedSize,
               std::function<void(Status)> done);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvek::update
