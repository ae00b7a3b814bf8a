/*
 * Sets up one libcurl transfer, judges the reply as it arrives and turns its end into a response
 * or an error. The client calls `aim` and then `ask` on a fresh easy handle before the multi
 * handle gets it; from then on libcurl calls `onHeader` and `onBody` with the exchange as their
 * user pointer. The length and location gathered from a header block are judged at its blank line
 * by `headersEnded`. A callback that ends the transfer leaves its reason in `failure`, which
 * `outcome` puts before libcurl's own code.
 */
#include "linux/http_transfer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "common/url_rule.h"

namespace orvek::linux_shell {

using platform::HttpResponse;

namespace {

// A `long`, because `curl_easy_setopt` is variadic and reads its numeric options as `long`.
constexpr long maxRedirects = 5;
const char* const tooLarge = "The reply is larger than 4 MiB";
const char* const headersTooLarge = "The reply's headers are larger than 64 KiB";
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}


// A length that does not fit is larger than any cap.
std::uint64_t lengthValue(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return UINT64_MAX;
        // Checked before multiplying, so the step below cannot wrap: at the largest value let
        // through, 1844674407370955160, a final 9 gives 18446744073709551609, which still fits.
        if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

bool isHeaderNamed(std::string_view name, std::string_view wanted) {
    // The sizes are compared first because `std::equal` is given no end for `wanted` and would
    // read past a shorter one.
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Judges both the address a request starts with and each redirection's target, so the two cannot
// follow different rules.
std::optional<std::string> refusal(const std::string& url) {
    const JudgedAddress judged = judgeAddress(url);
    switch (judged.verdict) {
        case AddressVerdict::allowed: return std::nullopt;
        case AddressVerdict::invalid: return "Invalid address: " + url;
        case AddressVerdict::unsupportedScheme: return "Unsupported address: " + url;
        case AddressVerdict::plainHttpElsewhere: break;
    }
    return "Refusing to send an unencrypted request to " + judged.address.host +
           ": plain http is allowed only to this computer";
}

std::optional<std::string> CurlExchange::redirectionTarget() const {
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    if (!current) return std::nullopt;
    // Resolved against the current address by the same parser that libcurl follows it with.
    CURLU* url = curl_url();
    std::optional<std::string> target;
    char* text = nullptr;
    // The second set works on a handle that already holds the current address, so a relative
    // location is resolved: from the path /x/y, "z" leads to /x/z.
    if (url && curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        target = text;
    }
    // Reached on failure too: both calls accept null, and `target` holds its own copy of the text.
    curl_free(text);
    curl_url_cleanup(url);
    return target;
}

bool CurlExchange::headersEnded() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Returns before `finalHeadersSeen` is set, so that the next block is still parsed as headers.
    if (status >= 100 && status < 200) return true;  // the reply itself follows
    if (status >= 300 && status < 400 && !location.empty()) {
        // libcurl follows it once this block is over; every address we go to passes the rule.
        std::optional<std::string> target = redirectionTarget();
        if (!target) return refuse("Refused a redirection to an address that cannot be read: " + location);
        if (auto why = refusal(*target)) return refuse("Refused a redirection: " + *why);
        return true;
    }
    // Interim replies and redirections to follow have returned by now. A 3xx without a location,
    // such as 304, comes here and counts as the reply.
    finalHeadersSeen = true;
    if (sink) {
        if (!sink->start) return true;
        // With a sink the reply cap is not applied, here or in `onBody`; the sink gets the
        // announced length, if there is one, and may refuse it.
        Status accepted = sink->start(static_cast<int>(status), announcedLength);
        return accepted ? true : refuse(accepted.error().description);
    }
    // Refused before the body arrives, when the server says up front how much it will send.
    if (announcedLength && *announcedLength > platform::maxReplyBytes) return refuse(tooLarge);
    return true;
}

std::size_t CurlExchange::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& ex = *static_cast<CurlExchange*>(self);
    const std::size_t length = size * count;
    // Never reset between blocks, so the cap covers interim replies, redirections and trailers
    // together.
    ex.headerBytes += length;
    if (ex.headerBytes > platform::maxHeaderBytes) return ex.stop(headersTooLarge);
    if (ex.finalHeadersSeen) return length;  // trailers of a chunked body
    const std::string_view line(data, length);
    // A status line opens a new block; what a redirection announced must not be applied to the
    // reply after it.
    if (line.starts_with("HTTP/")) {
        ex.announcedLength.reset();
        ex.location.clear();
    } else if (trimmed(line).empty()) {
        // Any count other than the one libcurl passed in makes it abort the transfer, so 0 stands
        // for a refusal.
        return ex.headersEnded() ? length : 0;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (isHeaderNamed(name, "content-length")) ex.announcedLength = lengthValue(value);
        // libcurl, too, goes by the first.
        if (isHeaderNamed(name, "location") && ex.location.empty()) ex.location = value;
    }
    return length;
}

std::size_t CurlExchange::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& ex = *static_cast<CurlExchange*>(self);
    const std::size_t length = size * count;
    if (ex.sink) {
        if (!ex.finalHeadersSeen) return ex.stop("The reply has no headers");
        if (!ex.sink->write) return length;
        Status written = ex.sink->write(std::string_view(data, length));
        return written ? length : ex.stop(written.error().description);
    }
    // Counted as the data comes, since a reply may announce no length. The piece that would cross
    // the cap is not stored.
    if (ex.body.size() + length > platform::maxReplyBytes) return ex.stop(tooLarge);
    ex.body.append(data, length);
    return length;
}

std::string CurlExchange::describe(CURLcode code) const {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            // The same code for both limits: the deadline is the one whose time has come.
            if (stallTimeout > Duration::zero() &&
                (timeout == Duration::zero() || std::chrono::steady_clock::now() - started < timeout))
                return platform::stalledText;
            return platform::timedOutText;
        case CURLE_COULDNT_CONNECT: {
            long err = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
            if (err > 0) return std::strerror(static_cast<int>(err));
            break;
        }
        case CURLE_TOO_MANY_REDIRECTS: return "Too many redirections";
        default: break;
    }
    // libcurl's message for this transfer is more exact than the general text for the code, but
    // the buffer may be empty.
    return errorText[0] ? errorText : curl_easy_strerror(code);
}

// Call it once, and before `release`: it reads the status from the easy handle and moves the body
// out. An error status such as 404 is still a response.
Result<HttpResponse> CurlExchange::outcome(CURLcode code) {
    if (failure) return Error{*failure};
    if (code != CURLE_OK) return Error{describe(code)};
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) return Error{"No HTTP reply"};
    return HttpResponse{static_cast<int>(status), std::move(body)};
}

CURLcode CurlExchange::aim(const std::string& url) {
    CURLcode refused = CURLE_OK;
    // Keeps the first refusal; later settings are still made but cannot overwrite it.
    auto must = [&refused](CURLcode result) {
        if (refused == CURLE_OK) refused = result;
    };
    must(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    // `finishDone` reads this pointer back to find the exchange in `running`, so the exchange must
    // stay at one address.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A lookup still under way when the request is dropped is left to end by itself, rather than
    // waited for on the main loop.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // This limits the schemes only; whether plain http may go to a given host is decided by
    // `refusal`.
    must(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    must(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    must(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    return refused;
}

void CurlExchange::ask(const platform::HttpRequest& request) {
    // What a proxy says about the tunnel is not the reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (request.timeout > Duration::zero()) {
        // Counts from the start of the transfer. After a wait for the desktop's proxy, the client
        // overwrites it with the time left.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(clampedMilliseconds(request.timeout)));
    }
    if (request.stallTimeout > Duration::zero()) {
        // At least 1, because a limit of 0 would turn the stall check off.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(std::clamp<std::uint64_t>(request.stallBelowBytesPerSecond, 1, LONG_MAX)));
        // libcurl takes whole seconds here, so 1.5 s becomes 2; rounding 0.2 s down to 0 would
        // disable the check.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(request.stallTimeout).count())));
    }

    // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
    headers = curl_slist_append(headers, "Expect:");
    bool typed = false;
    if (request.header) {
        typed = isHeaderNamed(request.header->first, "content-type");
        const std::string line = request.header->first + ": " + request.header->second;
        headers = curl_slist_append(headers, line.c_str());
    }
    if (!typed) headers = curl_slist_append(headers, "Content-Type:");
    // libcurl does not copy the list; it stays in `headers` until `release` frees it, after the
    // easy handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (request.body) {
        // The size goes first: without it libcurl would copy only up to the first zero byte. A
        // copy is needed because `request` may be gone while the transfer runs.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }
    // A body makes libcurl send POST, and no body GET, so those two need no name. A PUT with a
    // body keeps the body and changes only the method's name.
    if (request.method != "GET" && (request.method != "POST" || !request.body))
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

}  // namespace orvek::linux_shell
