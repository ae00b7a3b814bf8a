#include "linux/update/archive_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/files.h"

namespace orvek::updater {

namespace {

// "4 KiB" for 4096; plain bytes where the figure is not whole kibibytes.
std::string amount(std::uint64_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string span(std::chrono::seconds window) {
    if (window.count() == 60) return "a minute";
    return std::to_string(window.count()) + (window.count() == 1 ? " second" : " seconds");
}

}  // namespace

struct ArchiveDownload::Impl {
    platform::HttpClient& http;
    Pace pace;
    std::unique_ptr<platform::PendingRequest> request;
    int fd = -1;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::function<void(Status)> done;

    Impl(platform::HttpClient& h, Pace p) : http(h), pace(p) {}

    Status begin(int status, std::optional<std::uint64_t> announced) const {
        if (status != 200)
            return Error{"the update service answered with HTTP status " + std::to_string(status)};
        // Only a larger announcement is refused here; one that is too small, or missing, is left
        // to the byte count in outcome.
        if (announced && *announced > expected)
            return Error{"the update service announced " + std::to_string(*announced) +
                         " bytes where its feed promised " + std::to_string(expected)};
        return {};
    }

    // The size is checked before writing: with 90 of 100 bytes received, a piece of 11 is refused
    // whole and the file stays at 90.
    Status take(std::string_view bytes) {
        if (received + bytes.size() > expected)
            return Error{"the update service sent more than the " + std::to_string(expected) + " bytes it promised"};
        if (!writeAll(fd, bytes, "the download")) return Error{"the download could not be saved"};
        received += bytes.size();
        return {};
    }

    Status outcome(const Result<platform::HttpResponse>& reply) const {
        if (!reply) {
            const std::string& why = reply.error().description;
            if (why == platform::timedOutText)
                return Error{"the update service did not send the " + std::to_string(expected) +
                             " bytes in the time allowed for them"};
            if (why == platform::stalledText)
                return Error{"the update service sent less than " + amount(pace.slowestBytesPerSecond) +
                             " a second for " + span(pace.slowestWindow)};
            return reply.error();
        }
        if (reply->status != 200)
            return Error{"the update service answered with HTTP status " + std::to_string(reply->status)};
        if (received != expected)
            return Error{"the download ended after " + std::to_string(received) + " of " + std::to_string(expected) +
                         " bytes"};
        return {};
    }

    // A write error may show only at close, so a failed close turns success into failure, while an
    // earlier error is kept. The callback is moved out and called last, after which no member is
    // touched.
    void finish(Status status) {
        request.reset();
        if (fd >= 0) {
            if (::close(fd) != 0 && status) status = Error{"the download could not be saved"};
            fd = -1;
        }
        auto callback = std::move(done);
        done = nullptr;
        if (callback) callback(std::move(status));
    }
};

// With the default pace, 16 MiB at 16 KiB per second gives 1024 + 1 seconds, and 1145 with the two
// minutes of allowance. A rate of zero counts as 1, which avoids a division by zero.
std::chrono::milliseconds ArchiveDownload::deadlineFor(std::uint64_t expectedSize, const Pace& pace) {
    const std::uint64_t rate = std::max<std::uint64_t>(pace.minimumBytesPerSecond, 1);
    // Whole seconds are plenty; rounding up keeps a tiny archive from getting no time at all.
    const std::uint64_t seconds = expectedSize / rate + 1;
    return pace.allowance + std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, INT_MAX)));
}

ArchiveDownload::ArchiveDownload(platform::HttpClient& http, Pace pace)
    : impl_(std::make_unique<Impl>(http, pace)) {}

ArchiveDownload::~ArchiveDownload() {
    // Cleared first, so that finish drops the request and closes the file without calling anybody.
    impl_->done = nullptr;
    impl_->finish({});
}

void ArchiveDownload::start(const std::string& url, const std::string& path, std::uint64_t expectedSize,
                            std::function<void(Status)> done) {
    Impl& d = *impl_;
    d.done = std::move(done);
    d.expected = expectedSize;
    d.received = 0;
    ::unlink(path.c_str());
    d.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (d.fd < 0) {
        d.finish(Error{"the download could not be saved in " + path});
        return;
    }

    platform::HttpRequest request;
    request.url = url;
    request.timeout = deadlineFor(expectedSize, d.pace);
    request.stallTimeout = d.pace.slowestWindow;
    request.stallBelowBytesPerSecond = d.pace.slowestBytesPerSecond;
    Impl* impl = impl_.get();
    // The client applies its address rule to the archive's address and to every redirection.
    request.sink = platform::HttpBodySink{
        [impl](int status, std::optional<std::uint64_t> announced) { return impl->begin(status, announced); },
        [impl](std::string_view bytes) { return impl->take(bytes); },
    };
    d.request = d.http.send(std::move(request), [impl](Result<platform::HttpResponse> reply) {
        impl->finish(impl->outcome(reply));
    });
}

}  // namespace orvek::updater
