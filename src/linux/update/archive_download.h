#pragma once
// Fetches a release archive straight into a file, never holding more than a piece of it in memory and
// never more than the feed said on disk, through the application's one HTTP client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/result.h"

namespace orvek::updater {

// How long a download may take in all: the allowance, plus the announced size at the minimum
// average rate. A server that keeps the transfer alive with a trickle is cut off all the same.
struct DownloadPace {
    std::chrono::milliseconds allowance = std::chrono::minutes(2);
    std::uint64_t minimumBytesPerSecond = 16 * 1024;
    // And whatever the size: a transfer that averages less than this over the window has gone.
    std::uint64_t slowestBytesPerSecond = 4 * 1024;
    std::chrono::seconds slowestWindow = std::chrono::minutes(1);
};

class ArchiveDownload {
public:
    using Pace = DownloadPace;
    static std::chrono::milliseconds deadlineFor(std::uint64_t expectedSize, const Pace& pace);

    explicit ArchiveDownload(platform::HttpClient& http, Pace pace = {});
    ~ArchiveDownload();
    ArchiveDownload(const ArchiveDownload&) = delete;
    ArchiveDownload& operator=(const ArchiveDownload&) = delete;

    // Writes `url` to `path` (created with permissions 0600; an existing file is replaced) and calls
    // `done` from the loop. More than `expectedSize` bytes, or more time than `deadlineFor` it, ends
    // the transfer as a failure. The caller removes the file after a failure. One download at a
    // time; destroying this abandons it.
    void start(const std::string& url, const std::string& path, std::uint64_t expectedSize,
               std::function<void(Status)> done);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvek::updater
