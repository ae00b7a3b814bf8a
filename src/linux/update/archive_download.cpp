#include "linux/update/archive_download.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <unistd.h>

#include "update/feed.h"

namespace orvek::update {

namespace {

// A server that stops sending for this long has gone; the archive itself may take as long as it needs.
constexpr int stallMilliseconds = 60'000;
constexpr int maxRedirects = 5;

}  // namespace

struct ArchiveDownload::Impl {
    Pace pace;
    QNetworkAccessManager manager;
    QTimer deadline;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QPointer<QNetworkReply> reply;
    int fd = -1;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::function<void(Status)> done;

    void finish(Status status) {
        deadline.stop();
        if (QNetworkReply* r = reply.data()) {
            QObject::disconnect(r, nullptr, nullptr, nullptr);
            r->abort();
            r->deleteLater();
        }
        reply.clear();
        if (fd >= 0) {
            if (::close(fd) != 0 && status) status = Error{"the download could not be saved"};
            fd = -1;
        }
        auto callback = std::move(done);
        done = nullptr;
        if (callback) callback(std::move(status));
    }

    void take() {
        QByteArray chunk = reply->readAll();
        if (received + static_cast<std::uint64_t>(chunk.size()) > expected) {
            finish(Error{"the update service sent more than the " + std::to_string(expected) + " bytes it promised"});
            return;
        }
        const char* data = chunk.constData();
        qsizetype left = chunk.size();
        while (left > 0) {
            ssize_t n = ::write(fd, data, static_cast<std::size_t>(left));
            if (n <= 0) {
                finish(Error{"the download could not be saved"});
                return;
            }
            data += n;
            left -= n;
        }
        received += static_cast<std::uint64_t>(chunk.size());
    }
};

std::chrono::milliseconds ArchiveDownload::deadlineFor(std::uint64_t expectedSize, const Pace& pace) {
    const std::uint64_t rate = std::max<std::uint64_t>(pace.minimumBytesPerSecond, 1);
    // Whole seconds are plenty; rounding up keeps a tiny archive from getting no time at all.
    const std::uint64_t seconds = expectedSize / rate + 1;
    return pace.allowance + std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, INT_MAX)));
}

ArchiveDownload::ArchiveDownload(const std::vector<std::string>& extraCaCertificatesPem, Pace pace)
    : impl_(std::make_unique<Impl>()) {
    impl_->pace = pace;
    impl_->deadline.setSingleShot(true);
    impl_->deadline.setTimerType(Qt::CoarseTimer);
    Impl* impl = impl_.get();
    QObject::connect(&impl_->deadline, &QTimer::timeout, [impl] {
        impl->finish(Error{"the update service did not send the " + std::to_string(impl->expected) +
                           " bytes in the time allowed for them"});
    });
    impl_->manager.setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    QList<QSslCertificate> extra;
    for (const std::string& pem : extraCaCertificatesPem)
        extra += QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem);
    if (!extra.isEmpty()) {
        QList<QSslCertificate> all = QSslConfiguration::systemCaCertificates();
        all += extra;
        impl_->tls.setCaCertificates(all);
    }
}

ArchiveDownload::~ArchiveDownload() {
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

    QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    request.setSslConfiguration(d.tls);
    request.setMaximumRedirectsAllowed(maxRedirects);
    request.setTransferTimeout(stallMilliseconds);
    QNetworkReply* reply = d.manager.get(request);
    d.reply = reply;
    // QTimer counts in int milliseconds (about 24 days), far beyond any deadline a real size gives.
    d.deadline.start(std::chrono::milliseconds(
        std::min<std::chrono::milliseconds::rep>(deadlineFor(expectedSize, d.pace).count(), INT_MAX)));
    Impl* impl = impl_.get();
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [impl] {
        QVariant length = impl->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toULongLong() > impl->expected)
            impl->finish(Error{"the update service announced " + length.toString().toStdString() +
                               " bytes where its feed promised " + std::to_string(impl->expected)});
    });
    QObject::connect(reply, &QNetworkReply::redirected, reply, [impl](const QUrl& target) {
        // A redirection is held to the rule the feed's own address is held to.
        if (!isTrustworthyAddress(target.toString().toStdString())) {
            impl->finish(Error{"the update service redirected the download to an untrusted address"});
            return;
        }
        emit impl->reply->redirectAllowed();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [impl] { impl->take(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [impl] {
        QNetworkReply* r = impl->reply.data();
        if (!r) return;
        if (r->isOpen() && r->bytesAvailable() > 0) {
            impl->take();
            if (!impl->reply) return;
        }
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (r->error() == QNetworkReply::OperationCanceledError || r->error() == QNetworkReply::TimeoutError) {
            impl->finish(Error{"the update service stopped sending"});
        } else if (r->error() != QNetworkReply::NoError && status <= 0) {
            impl->finish(Error{r->errorString().toStdString()});
        } else if (status != 200) {
            impl->finish(Error{"the update service answered with HTTP status " + std::to_string(status)});
        } else if (impl->received != impl->expected) {
            impl->finish(Error{"the download ended after " + std::to_string(impl->received) + " of " +
                               std::to_string(impl->expected) + " bytes"});
        } else {
            impl->finish({});
        }
    });
}

}  // namespace orvek::update
