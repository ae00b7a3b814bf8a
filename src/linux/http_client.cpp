#include "linux/http_client.h"
#include "linux/event_loop.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/url_rule.h"
#include "linux/desktop_proxy.h"
#include "linux/http_trust.h"
#include "platform/files.h"

namespace orvek::linux_shell {

using platform::HttpRequest;
using platform::HttpResponse;

namespace {

constexpr long maxRedirects = 5;
const char* const tooLarge = "The reply is larger than 4 MiB";
const char* const headersTooLarge = "The reply's headers are larger than 64 KiB";
// Far above any system's bundle of authorities (Debian's is about 200 KiB).
constexpr std::size_t caBundleLimit = 16 * 1024 * 1024;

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

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool isHeaderNamed(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A length that does not fit is larger than any cap.
std::uint64_t lengthValue(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return UINT64_MAX;
        if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

template <class T>
int clampedMilliseconds(T duration) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

}  // namespace

struct CurlExchange;

struct CurlHttpClient::Impl {
    Impl();
    ~Impl();

    void start(const std::shared_ptr<CurlExchange>& ex, const HttpRequest& request);
    void add(const std::shared_ptr<CurlExchange>& ex);
    void addThroughDesktopProxy(const std::shared_ptr<CurlExchange>& ex, const HttpRequest& request);
    void failLater(const std::shared_ptr<CurlExchange>& ex, std::string description);
    void drop(CurlExchange& ex);
    void watch(curl_socket_t socket, int what);
    void act(curl_socket_t socket, int events);
    void finishDone();

    CURLM* multi = nullptr;
    // TLS sessions outlive the transfer that made them, so that the next connection to the same
    // server resumes instead of a full handshake.
    CURLSH* share = nullptr;
    Trust trust;
    std::map<CurlExchange*, std::shared_ptr<CurlExchange>> running;
    // Receiver of the completions delivered later.
    QObject context;
    QTimer timer;
    struct Watch {
        std::unique_ptr<DescriptorWatch> read;
        std::unique_ptr<DescriptorWatch> write;
    };
    std::map<curl_socket_t, Watch> watches;
    // After `context`, so that it goes first: its answers are posted to `context`.
    DesktopProxy desktopProxy;
};

struct CurlExchange {
    CurlHttpClient::Impl* client = nullptr;  // while the transfer is in the multi handle
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::function<void(Result<HttpResponse>)> done;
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

    void deliver(Result<HttpResponse> result) {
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

    std::optional<std::string> redirectionTarget() const {
        char* current = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
        if (!current) return std::nullopt;
        // Resolved against the current address by the same parser that libcurl follows it with.
        CURLU* url = curl_url();
        std::optional<std::string> target;
        char* text = nullptr;
        if (url && curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
            target = text;
        }
        curl_free(text);
        curl_url_cleanup(url);
        return target;
    }

    // At the empty line after a header block. False ends the transfer.
    bool headersEnded() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return true;  // the reply itself follows
        if (status >= 300 && status < 400 && !location.empty()) {
            // libcurl follows it once this block is over; every address we go to passes the rule.
            std::optional<std::string> target = redirectionTarget();
            if (!target) return refuse("Refused a redirection to an address that cannot be read: " + location);
            if (auto why = refusal(*target)) return refuse("Refused a redirection: " + *why);
            return true;
        }
        finalHeadersSeen = true;
        if (sink) {
            if (!sink->start) return true;
            Status accepted = sink->start(static_cast<int>(status), announcedLength);
            return accepted ? true : refuse(accepted.error().description);
        }
        // Refused before the body arrives, when the server says up front how much it will send.
        if (announcedLength && *announcedLength > platform::maxReplyBytes) return refuse(tooLarge);
        return true;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& ex = *static_cast<CurlExchange*>(self);
        const std::size_t length = size * count;
        ex.headerBytes += length;
        if (ex.headerBytes > platform::maxHeaderBytes) return ex.stop(headersTooLarge);
        if (ex.finalHeadersSeen) return length;  // trailers of a chunked body
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            ex.announcedLength.reset();
            ex.location.clear();
        } else if (trimmed(line).empty()) {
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

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& ex = *static_cast<CurlExchange*>(self);
        const std::size_t length = size * count;
        if (ex.sink) {
            if (!ex.finalHeadersSeen) return ex.stop("The reply has no headers");
            if (!ex.sink->write) return length;
            Status written = ex.sink->write(std::string_view(data, length));
            return written ? length : ex.stop(written.error().description);
        }
        if (ex.body.size() + length > platform::maxReplyBytes) return ex.stop(tooLarge);
        ex.body.append(data, length);
        return length;
    }

    std::string describe(CURLcode code) const {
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
        return errorText[0] ? errorText : curl_easy_strerror(code);
    }

    Result<HttpResponse> outcome(CURLcode code) {
        if (failure) return Error{*failure};
        if (code != CURLE_OK) return Error{describe(code)};
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status <= 0) return Error{"No HTTP reply"};
        return HttpResponse{static_cast<int>(status), std::move(body)};
    }
};

namespace {

class CurlPendingRequest final : public platform::PendingRequest {
public:
    explicit CurlPendingRequest(std::shared_ptr<CurlExchange> exchange) : exchange_(std::move(exchange)) {}
    ~CurlPendingRequest() override {
        exchange_->done = nullptr;
        if (exchange_->client) exchange_->client->drop(*exchange_);
    }
    CurlPendingRequest(const CurlPendingRequest&) = delete;
    CurlPendingRequest& operator=(const CurlPendingRequest&) = delete;

private:
    std::shared_ptr<CurlExchange> exchange_;
};

int onSocket(CURL*, curl_socket_t socket, int what, void* client, void*) {
    static_cast<CurlHttpClient::Impl*>(client)->watch(socket, what);
    return 0;
}

// libcurl asks for one time-out at a time: the timer is armed for exactly that, and stopped when it
// asks for none, so an idle client never wakes the loop.
int onTimer(CURLM*, long milliseconds, void* client) {
    QTimer& timer = static_cast<CurlHttpClient::Impl*>(client)->timer;
    if (milliseconds < 0) {
        timer.stop();
    } else {
        timer.start(static_cast<int>(std::min<long>(milliseconds, INT_MAX)));
    }
    return 0;
}

}  // namespace

CurlHttpClient::Impl::Impl() {
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
    multi = curl_multi_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    trust.systemBundle = findSystemBundle();
    timer.setSingleShot(true);
    // libcurl does not ask again for a time-out it has asked for: a timer that fires early, as a
    // coarse one may, would leave its expiry unseen.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &context, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlHttpClient::Impl::~Impl() {
    // Unfinished requests end without completion, as if their owners had dropped them.
    while (!running.empty()) {
        std::shared_ptr<CurlExchange> ex = running.begin()->second;
        ex->done = nullptr;
        drop(*ex);
    }
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
}

void CurlHttpClient::Impl::watch(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
        // Possibly from inside this very watch's callback; stopped at once all the same, since
        // libcurl closes the socket next and may open another under the same number.
        watches.erase(socket);
        return;
    }
    Watch& w = watches[socket];
    auto watch = [&](std::unique_ptr<DescriptorWatch>& n, DescriptorWatch::Direction direction, int events) {
        const bool wanted = (what & (direction == DescriptorWatch::Direction::read ? CURL_POLL_IN : CURL_POLL_OUT)) != 0;
        if (!n) {
            if (!wanted) return;
            n = std::make_unique<DescriptorWatch>(socket, direction, [this, socket, events] { act(socket, events); });
        }
        n->setEnabled(wanted);
    };
    watch(w.read, DescriptorWatch::Direction::read, CURL_CSELECT_IN);
    watch(w.write, DescriptorWatch::Direction::write, CURL_CSELECT_OUT);
}

void CurlHttpClient::Impl::act(curl_socket_t socket, int events) {
    int stillRunning = 0;
    curl_multi_socket_action(multi, socket, events, &stillRunning);
    if (!timer.isActive() && !running.empty()) {
        // Nothing was due yet (the timer came early after all): wait again for what is due next.
        long milliseconds = -1;
        curl_multi_timeout(multi, &milliseconds);
        if (milliseconds >= 0) timer.start(static_cast<int>(std::min<long>(milliseconds, INT_MAX)));
    }
    finishDone();
}

void CurlHttpClient::Impl::finishDone() {
    std::vector<std::pair<std::shared_ptr<CurlExchange>, Result<HttpResponse>>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const CURLcode code = message->data.result;
        CurlExchange* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        auto it = running.find(raw);
        if (it == running.end()) continue;
        std::shared_ptr<CurlExchange> ex = it->second;
        Result<HttpResponse> result = ex->outcome(code);
        drop(*ex);
        finished.emplace_back(std::move(ex), std::move(result));
    }
    // Last, and outside libcurl: a completion may send, drop other requests or destroy this client.
    for (auto& [ex, result] : finished) ex->deliver(std::move(result));
}

void CurlHttpClient::Impl::drop(CurlExchange& ex) {
    if (ex.easy && ex.client) curl_multi_remove_handle(multi, ex.easy);
    ex.client = nullptr;
    ex.release();
    running.erase(&ex);  // last: it may hold the last reference
}

void CurlHttpClient::Impl::failLater(const std::shared_ptr<CurlExchange>& ex, std::string description) {
    // Never from inside send: the caller may still be setting up what the completion touches.
    QTimer::singleShot(0, &context, [ex, description = std::move(description)] { ex->deliver(Error{description}); });
}

void CurlHttpClient::Impl::start(const std::shared_ptr<CurlExchange>& ex, const HttpRequest& request) {
    if (auto why = refusal(request.url)) return failLater(ex, *why);
    if (request.header && (request.header->first.find_first_of(":\r\n") != std::string::npos ||
                           request.header->second.find_first_of("\r\n") != std::string::npos))
        return failLater(ex, "Invalid header field: " + request.header->first);
    CURL* easy = curl_easy_init();
    if (!easy) return failLater(ex, "Out of memory");
    ex->easy = easy;

    // Every setting that decides whom the request trusts, where it may go and whether it goes through
    // a proxy is checked: a library that refuses one (too old, or built without what it needs) fails
    // the request instead of sending it with less protection than it was meant to have.
    CURLcode refused = CURLE_OK;
    auto must = [&refused](CURLcode result) {
        if (refused == CURLE_OK) refused = result;
    };
    must(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
    curl_easy_setopt(easy, CURLOPT_PRIVATE, ex.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A lookup still under way when the request is dropped is left to end by itself, rather than
    // waited for on the main loop.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    must(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    must(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    must(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

    // A library built without it could not refuse a certificate that names no host properly.
    if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &requireAlternativeNames) != CURLE_OK) {
        ex->release();
        return failLater(ex, "This system's libcurl cannot check server certificates as required");
    }
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    const bool thisComputer = isThisComputer(judgeAddress(request.url).address.host);
    must(applyTrust(easy, trust, thisComputer));
    if (refused != CURLE_OK) {
        ex->release();
        return failLater(ex, std::string("This system's libcurl refused a setting the request needs: ") +
                                 curl_easy_strerror(refused));
    }

    // What a proxy says about the tunnel is not the reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, ex.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex.get());
    if (request.timeout > Duration::zero()) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(clampedMilliseconds(request.timeout)));
    }
    if (request.stallTimeout > Duration::zero()) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(std::clamp<std::uint64_t>(request.stallBelowBytesPerSecond, 1, LONG_MAX)));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(request.stallTimeout).count())));
    }

    // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
    ex->headers = curl_slist_append(ex->headers, "Expect:");
    bool typed = false;
    if (request.header) {
        typed = isHeaderNamed(request.header->first, "content-type");
        const std::string line = request.header->first + ": " + request.header->second;
        ex->headers = curl_slist_append(ex->headers, line.c_str());
    }
    if (!typed) ex->headers = curl_slist_append(ex->headers, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex->headers);

    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }
    if (request.method != "GET" && (request.method != "POST" || !request.body))
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    if (!thisComputer && !environmentNamesProxy() && desktopProxy.available())
        return addThroughDesktopProxy(ex, request);
    add(ex);
}

void CurlHttpClient::Impl::add(const std::shared_ptr<CurlExchange>& ex) {
    if (curl_multi_add_handle(multi, ex->easy) != CURLM_OK) {
        ex->release();
        return failLater(ex, "The request could not be started");
    }
    ex->client = this;
    running.emplace(ex.get(), ex);
}

// The desktop's settings are asked at each request, as a person may change them at any time. The
// request's deadline runs from its start, the wait for the answer included; a request dropped
// meanwhile is gone, and its answer with it.
void CurlHttpClient::Impl::addThroughDesktopProxy(const std::shared_ptr<CurlExchange>& ex, const HttpRequest& request) {
    ex->awaitingProxy = true;
    const std::weak_ptr<CurlExchange> weak = ex;
    desktopProxy.lookup(request.url, context, [this, weak](std::optional<std::string> proxy) {
        const std::shared_ptr<CurlExchange> waiting = weak.lock();
        if (!waiting || !waiting->awaitingProxy) return;
        waiting->awaitingProxy = false;
        // Nothing usable: libcurl's own reading of the environment, which names none here. A proxy the
        // library will not take is no reason to go round it.
        if (proxy && curl_easy_setopt(waiting->easy, CURLOPT_PROXY, proxy->c_str()) != CURLE_OK) {
            waiting->release();
            return failLater(waiting, "This system's libcurl refused the desktop's proxy " + *proxy);
        }
        if (waiting->timeout > Duration::zero()) {
            const auto left = waiting->timeout - (std::chrono::steady_clock::now() - waiting->started);
            curl_easy_setopt(waiting->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1, clampedMilliseconds(left))));
        }
        add(waiting);
    });
    // A resolver that never answers (a PAC file's server that never replies) ends the request at its
    // deadline, or, for one that has none, when nothing has come for as long as it may stall.
    const bool whole = request.timeout > Duration::zero();
    const Duration limit = whole ? request.timeout : request.stallTimeout;
    if (limit <= Duration::zero()) return;
    QTimer::singleShot(clampedMilliseconds(limit), &context, [weak, whole] {
        const std::shared_ptr<CurlExchange> waiting = weak.lock();
        if (!waiting || !waiting->awaitingProxy) return;
        waiting->awaitingProxy = false;
        waiting->release();
        waiting->deliver(Error{whole ? platform::timedOutText : platform::stalledText});
    });
}

CurlHttpClient::CurlHttpClient(const std::vector<std::string>& extraCaCertificatesPem)
    : impl_(std::make_unique<Impl>()) {
    if (extraCaCertificatesPem.empty()) return;
    // A list of authorities given to a transfer replaces the system's bundle, so the bundle leads it.
    const std::string bundle = opensslVariable("SSL_CERT_FILE").value_or(impl_->trust.systemBundle);
    if (!bundle.empty()) {
        // Distributions keep the bundle behind a link; a bundle that cannot be read leaves the extra
        // authorities alone, as an empty one would.
        if (auto file = openRegularFile(bundle, O_RDONLY, 0, Links::follow)) {
            if (auto text = readAll(file->fd(), bundle, caBundleLimit)) impl_->trust.caBlob = std::move(*text);
        }
    }
    for (const std::string& pem : extraCaCertificatesPem) impl_->trust.caBlob += "\n" + pem + "\n";
}

CurlHttpClient::~CurlHttpClient() = default;

std::unique_ptr<platform::PendingRequest> CurlHttpClient::send(HttpRequest request,
                                                               std::function<void(Result<HttpResponse>)> done) {
    auto ex = std::make_shared<CurlExchange>();
    ex->done = std::move(done);
    ex->sink = std::move(request.sink);
    ex->timeout = request.timeout;
    ex->stallTimeout = request.stallTimeout;
    auto pending = std::make_unique<CurlPendingRequest>(ex);
    impl_->start(ex, request);
    return pending;
}

}  // namespace orvek::linux_shell
