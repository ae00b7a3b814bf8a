#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "platform/time.h"

namespace orvek::platform {

// Where a reply body too large to hold goes, piece by piece as it arrives, in place of
// HttpResponse::body; the caps are then the sink's. A failure either function returns ends the
// exchange with that failure. Both run inside the exchange: they must not destroy its PendingRequest.
struct HttpBodySink {
    // Once the final reply's headers are in (not those of a redirection that is followed): its
    // status, and the length of its body when the server announced one.
    std::function<Status(int status, std::optional<std::uint64_t> announcedLength)> start;
    std::function<Status(std::string_view bytes)> write;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::pair<std::string, std::string>> header;
    std::optional<std::string> body;
    // The longest the whole exchange may take, counted from send, whatever the server sends
    // meanwhile; zero for none.
    Duration timeout{};
    // For an exchange with a long deadline: the longest the server may send nothing; zero for no
    // limit but the deadline.
    Duration stallTimeout{};
    // The server counts as having stopped when it sends less than this, on average, for as long as
    // stallTimeout: a trickle kept up to hold the exchange open is no better than silence.
    std::uint64_t stallBelowBytesPerSecond = 1;
    std::optional<HttpBodySink> sink;
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// Replies larger than this fail as if malformed, so no remote service can make us hold unbounded memory.
inline constexpr std::size_t maxReplyBytes = 4 * 1024 * 1024;
// The same for the status line and header lines of a reply (redirections' included): a server that
// never ends its headers fails at this size, long before the deadline.
inline constexpr std::size_t maxHeaderBytes = 64 * 1024;

// The transport errors that a caller may want to tell apart from the rest.
inline constexpr const char* timedOutText = "The request timed out";
inline constexpr const char* stalledText = "The server stopped sending";

// Destroying the handle abandons the request; its completion never runs afterwards.
class PendingRequest {
public:
    virtual ~PendingRequest() = default;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // `done` runs once, later, from the main loop (never from inside send) with the complete reply or
    // the transport error. It may destroy the PendingRequest.
    virtual std::unique_ptr<PendingRequest> send(HttpRequest request,
                                                 std::function<void(Result<HttpResponse>)> done) = 0;
};

}  // namespace orvek::platform
