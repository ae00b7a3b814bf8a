#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.h"
#include "platform/time.h"

namespace orvek::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::pair<std::string, std::string>> header;
    std::optional<std::string> body;
    // The longest the whole exchange may take, counted from send, whatever the server sends
    // meanwhile; zero for none.
    Duration timeout{};
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// Replies larger than this fail as if malformed, so no remote service can make us hold unbounded memory.
inline constexpr std::size_t maxReplyBytes = 4 * 1024 * 1024;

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
