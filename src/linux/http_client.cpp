#include "linux/http_client.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace orvek::linux_shell {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::maxReplyBytes;

namespace {

constexpr int maxRedirects = 5;
const char* const tooLarge = "The reply is larger than 4 MiB";
const char* const timedOutText = "The request timed out";

bool isLoopbackHost(const QString& host) {
    // "localhost." is a name for the resolver to look up, not this computer by definition; the
    // address rules that accept the directory and feed addresses judge it so too.
    QString name = host.toLower();
    if (name == QLatin1String("localhost")) return true;
    QHostAddress address;
    return address.setAddress(name) && address.isLoopback();
}

// Plain http can be read and changed by anybody on the way; on the loopback interface there is
// nobody on the way.
std::optional<std::string> refusal(const QUrl& url) {
    QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.isRelative()) return "Invalid address: " + url.toString().toStdString();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        return "Unsupported address: " + url.toString().toStdString();
    }
    if (url.host().isEmpty()) return "Invalid address: " + url.toString().toStdString();
    if (scheme == QLatin1String("http") && !isLoopbackHost(url.host())) {
        return "Refusing to send an unencrypted request to " + url.host().toStdString() +
               ": plain http is allowed only to this computer";
    }
    return std::nullopt;
}

// The system's proxy settings apply to the outside world only; a proxy would make a request meant for
// this computer leave it.
class LoopbackDirectProxyFactory final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (isLoopbackHost(query.peerHostName())) return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return systemProxyForQuery(query);
    }
};

// Errors of the network layer, of a proxy, and of the protocol itself leave no usable reply, even if
// a status line had arrived; the rest stand for an HTTP status, and the reply is the caller's to judge.
bool isTransportError(QNetworkReply::NetworkError error) {
    int code = static_cast<int>(error);
    if (code == 0) return false;
    if (code < 200) return true;
    return code == QNetworkReply::ProtocolUnknownError || code == QNetworkReply::ProtocolInvalidOperationError ||
           code == QNetworkReply::ProtocolFailure;
}

struct Exchange {
    QPointer<QNetworkReply> reply;
    std::vector<QMetaObject::Connection> connections;
    std::function<void(Result<HttpResponse>)> done;
    std::string body;
    bool over = false;  // delivered, or abandoned by its owner

    // Detaches from the reply for good; the loop deletes it, as this may run inside one of its signals.
    void release(bool abort) {
        over = true;
        for (auto& c : connections) QObject::disconnect(c);
        connections.clear();
        if (QNetworkReply* r = reply.data()) {
            if (abort) r->abort();
            r->deleteLater();
        }
        reply.clear();
    }

    void deliver(Result<HttpResponse> result) {
        if (over) return;
        release(false);
        finishWith(std::move(result));
    }

    void fail(std::string description) {
        if (over) return;
        release(true);
        finishWith(Error{std::move(description)});
    }

    void finishWith(Result<HttpResponse> result) {
        // Moved out first: `done` may destroy the handle that owns this exchange.
        auto callback = std::move(done);
        done = nullptr;
        if (callback) callback(std::move(result));
    }

    // False once the reply has gone over the cap (and the exchange has failed).
    bool take(const QByteArray& chunk) {
        if (body.size() + static_cast<std::size_t>(chunk.size()) > maxReplyBytes) {
            fail(tooLarge);
            return false;
        }
        body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        return true;
    }
};

class QtPendingRequest final : public platform::PendingRequest {
public:
    explicit QtPendingRequest(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
    ~QtPendingRequest() override {
        exchange_->done = nullptr;
        if (!exchange_->over) exchange_->release(true);
    }
    QtPendingRequest(const QtPendingRequest&) = delete;
    QtPendingRequest& operator=(const QtPendingRequest&) = delete;

private:
    std::shared_ptr<Exchange> exchange_;
};

void onMetaData(const std::shared_ptr<Exchange>& ex) {
    if (ex->over) return;
    // Refused before the body arrives, when the server says up front how much it will send.
    QVariant length = ex->reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > static_cast<qint64>(maxReplyBytes)) ex->fail(tooLarge);
}

void onReadyRead(const std::shared_ptr<Exchange>& ex) {
    if (ex->over) return;
    ex->take(ex->reply->readAll());
}

void onRedirected(const std::shared_ptr<Exchange>& ex, const QUrl& target) {
    if (ex->over) return;
    if (auto why = refusal(target)) {
        ex->fail("Refused a redirection: " + *why);
        return;
    }
    emit ex->reply->redirectAllowed();
}

void onFinished(const std::shared_ptr<Exchange>& ex) {
    if (ex->over) return;
    QNetworkReply* reply = ex->reply.data();
    if (reply->isOpen() && !ex->take(reply->readAll())) return;  // closed after a timeout

    QNetworkReply::NetworkError error = reply->error();
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        // This client aborts only after detaching; a cancellation seen here came from Qt itself.
        ex->deliver(Error{timedOutText});
    } else if (isTransportError(error) || status <= 0) {
        QString text = reply->errorString();
        ex->deliver(Error{text.isEmpty() ? std::string("No HTTP reply") : text.toStdString()});
    } else {
        ex->deliver(HttpResponse{status, std::move(ex->body)});
    }
}

}  // namespace

struct QtHttpClient::Impl {
    QNetworkAccessManager manager;
    QList<QSslCertificate> extraAuthorities;
    // Made on the first https request: building it loads the TLS library, over a megabyte that a
    // process speaking only plain http to its own node (the smoke test) never needs.
    std::optional<QSslConfiguration> tls;

    const QSslConfiguration& tlsConfiguration() {
        if (!tls) {
            tls = QSslConfiguration::defaultConfiguration();
            if (!extraAuthorities.isEmpty()) {
                // Listing the authorities explicitly turns off the loading of the system's on demand,
                // so the system's are listed too.
                QList<QSslCertificate> all = QSslConfiguration::systemCaCertificates();
                all += extraAuthorities;
                tls->setCaCertificates(all);
            }
        }
        return *tls;
    }

    // The receiver of every completion. Declared last, so it goes first: the manager then deletes
    // its unfinished replies with nothing connected to them, and no completion runs from inside the
    // client's destructor.
    QObject context;
};

QtHttpClient::QtHttpClient(const std::vector<std::string>& extraCaCertificatesPem) : impl_(std::make_unique<Impl>()) {
    impl_->manager.setProxyFactory(new LoopbackDirectProxyFactory);  // the manager owns it
    impl_->manager.setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);

    for (const std::string& pem : extraCaCertificatesPem) {
        QList<QSslCertificate> parsed =
            QSslCertificate::fromData(QByteArray(pem.data(), static_cast<qsizetype>(pem.size())), QSsl::Pem);
        if (parsed.isEmpty()) std::fprintf(stderr, "orvek-menu-node: ignoring a CA entry without a PEM certificate\n");
        impl_->extraAuthorities += parsed;
    }
}

QtHttpClient::~QtHttpClient() = default;

std::unique_ptr<platform::PendingRequest> QtHttpClient::send(HttpRequest request,
                                                             std::function<void(Result<HttpResponse>)> done) {
    auto ex = std::make_shared<Exchange>();
    ex->done = std::move(done);
    auto pending = std::make_unique<QtPendingRequest>(ex);

    QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (auto why = url.isValid() ? refusal(url) : "Invalid address: " + request.url) {
        // Never from inside send: the caller may still be setting up what the completion touches.
        QMetaObject::invokeMethod(
            &impl_->context, [ex, description = *why] { ex->fail(description); }, Qt::QueuedConnection);
        return pending;
    }

    QNetworkRequest qreq(url);
    // A plain request that is redirected to https keeps the configuration set here; without one Qt
    // takes its default, which trusts the system's authorities alone.
    if (url.scheme() == QLatin1String("https") || !impl_->extraAuthorities.isEmpty())
        qreq.setSslConfiguration(impl_->tlsConfiguration());
    qreq.setMaximumRedirectsAllowed(maxRedirects);
    if (request.header) {
        qreq.setRawHeader(QByteArray::fromStdString(request.header->first),
                          QByteArray::fromStdString(request.header->second));
    }

    QByteArray method = QByteArray::fromStdString(request.method);
    QNetworkReply* reply;
    if (method == "GET" && !request.body) {
        reply = impl_->manager.get(qreq);
    } else {
        // A custom verb, also for POST: the manager would otherwise invent a form content type when
        // the caller sets none.
        reply = impl_->manager.sendCustomRequest(qreq, method, QByteArray::fromStdString(request.body.value_or("")));
    }
    ex->reply = reply;

    QObject* context = &impl_->context;
    ex->connections = {
        QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [ex] { onMetaData(ex); }),
        QObject::connect(reply, &QNetworkReply::readyRead, context, [ex] { onReadyRead(ex); }),
        QObject::connect(reply, &QNetworkReply::redirected, context, [ex](const QUrl& to) { onRedirected(ex, to); }),
        QObject::connect(reply, &QNetworkReply::finished, context, [ex] { onFinished(ex); }),
    };
    if (request.timeout > Duration::zero()) {
        // A deadline for the whole exchange, not Qt's transfer timeout: that one starts again with
        // every byte, so a server sending one byte every few seconds would hold the caller for ever.
        // The timer holds the exchange weakly; one that was delivered or dropped is left alone.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(request.timeout).count();
        std::weak_ptr<Exchange> weak = ex;
        QTimer::singleShot(static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX)), Qt::PreciseTimer, context, [weak] {
            if (auto timedOut = weak.lock()) timedOut->fail(timedOutText);
        });
    }
    return pending;
}

}  // namespace orvek::linux_shell
