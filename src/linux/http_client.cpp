#include "linux/http_client.h"
#include "linux/event_loop.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/url_rule.h"
#include "linux/desktop_proxy.h"
#include "linux/http_transfer.h"
#include "linux/http_trust.h"
#include "platform/files.h"

namespace orvek::linux_shell {

using platform::HttpRequest;
using platform::HttpResponse;

namespace {

// Far above any system's bundle of authorities (Debian's is about 200 KiB).
constexpr std::size_t caBundleLimit = 16 * 1024 * 1024;


}  // namespace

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

    // Every setting that decides where the request may go, whom it trusts and whether it goes through
    // a proxy is checked: a library that refuses one (too old, or built without what it needs) fails
    // the request instead of sending it with less protection than it was meant to have.
    CURLcode refused = ex->aim(request.url);
    // A library built without it could not refuse a certificate that names no host properly.
    if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &requireAlternativeNames) != CURLE_OK) {
        ex->release();
        return failLater(ex, "This system's libcurl cannot check server certificates as required");
    }
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    const bool thisComputer = isThisComputer(judgeAddress(request.url).address.host);
    if (refused == CURLE_OK) refused = applyTrust(easy, trust, thisComputer);
    if (refused != CURLE_OK) {
        ex->release();
        return failLater(ex, std::string("This system's libcurl refused a setting the request needs: ") +
                                 curl_easy_strerror(refused));
    }

    ex->ask(request);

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
