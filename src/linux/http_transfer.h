#pragma once
// One transfer of the HTTP client, as libcurl reports it: the reply's headers and body against the
// caps, redirections against the address rule, and what the person is told when it fails. The
// client (http_client.cpp) runs it on the loop; whom it trusts is set by http_trust.cpp.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "linux/http_client.h"
#include "platform/http.h"

namespace orvek::linux_shell {

// Why a request to `url` may not be sent (an address that is no address, another scheme, plain http
// to another computer); nothing when it may.
std::optional<std::string> refusal(const std::string& url);

// A header's name, compared as HTTP compares them: without regard to case.
bool isHeaderNamed(std::string_view name, std::string_view wanted);

// Whole milliseconds, rounded up, within what an int holds.
template <class T>
int clampedMilliseconds(T duration) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

struct CurlExchange {
    CurlHttpClient::Impl* client = nullptr;  // while the transfer is in the multi handle
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::function<void(Result<platform::HttpResponse>)> done;
    std::optional<platform::HttpBodySink> sink;
    std::string body;
    std::optional<std::string> failure;  // why one of our own callbacks ended the transfer
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool awaitingProxy = false;  // the desktop's proxy has been asked for and has not answered
    Duration timeout{};
    Duration stallTimeout{};
    std::size_t headerBytes = 0;
    bool finalHeadersSeen = false;
    // Of the header block being read, which may be a redirection's.
    std::optional<std::uint64_t> announcedLength;
    std::string location;
    char errorText[CURL_ERROR_SIZE] = {};

    ~CurlExchange() { release(); }

    void release() {
        if (easy) {
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        curl_slist_free_all(headers);
        headers = nullptr;
    }

    void deliver(Result<platform::HttpResponse> result) {
        // Moved out first: `done` may destroy the handle that owns this exchange.
        auto callback = std::move(done);
        done = nullptr;
        if (callback) callback(std::move(result));
    }

    // Ends the transfer from inside one of libcurl's callbacks: false here, 0 from the callback.
    bool refuse(std::string why) {
        if (!failure) failure = std::move(why);
        return false;
    }
    std::size_t stop(std::string why) {
        refuse(std::move(why));
        return 0;
    }

    // Where the transfer goes and how: the address, only http and https, five redirections at most,
    // HTTP/1.1, no signals. The first setting libcurl refuses, or CURLE_OK.
    CURLcode aim(const std::string& url);
    // What it asks and how long it may take: the callbacks, the time limits, the header, the body and
    // the method.
    void ask(const platform::HttpRequest& request);

    std::optional<std::string> redirectionTarget() const;

    // At the empty line after a header block. False ends the transfer.
    bool headersEnded();

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

    std::string describe(CURLcode code) const;

    Result<platform::HttpResponse> outcome(CURLcode code);
};

}  // namespace orvek::linux_shell
