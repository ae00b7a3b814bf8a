#pragma once
// The floor's one piece of work, every 15 seconds through one QNetworkAccessManager, the way any
// small Qt client of a local daemon and a web service would do it: a JSON POST to the daemon and,
// when given, a GET of the directory's node list.
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <functional>
#include <utility>

// A private authority (ORVEK_BENCH_CA, a PEM file) trusted beside the system's, as an application
// that must trust one does: the system's certificates and it, in the default configuration.
inline void trustBenchAuthority() {
    const char* file = std::getenv("ORVEK_BENCH_CA");
    if (!file || !*file) return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                                    QSslCertificate::fromPath(QString::fromLocal8Bit(file)));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

class Poster {
public:
    Poster(QUrl url, QUrl directory, std::function<void(const QByteArray&)> onReply)
        : url_(std::move(url)), directory_(std::move(directory)), onReply_(std::move(onReply)) {
        timer_.setInterval(15000);
        QObject::connect(&timer_, &QTimer::timeout, [this] { post(); });
        timer_.start();
        post();
    }

private:
    void post() {
        QNetworkRequest request(url_);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setTransferTimeout(8000);
        QNetworkReply* reply = manager_.post(request, QByteArrayLiteral(R"({"action":"block_count"})"));
        QObject::connect(reply, &QNetworkReply::finished, [this, reply] {
            onReply_(reply->readAll());
            reply->deleteLater();
        });
        if (directory_.isEmpty()) return;
        QNetworkRequest list(directory_);
        list.setTransferTimeout(30000);
        QNetworkReply* listed = manager_.get(list);
        QObject::connect(listed, &QNetworkReply::finished, [listed] {
            listed->readAll();
            listed->deleteLater();
        });
    }

    QUrl url_;
    QUrl directory_;
    std::function<void(const QByteArray&)> onReply_;
    QNetworkAccessManager manager_;
    QTimer timer_;
};
