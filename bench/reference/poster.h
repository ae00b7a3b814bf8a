#pragma once
// The floor's one piece of work: a JSON POST every 15 seconds, through one QNetworkAccessManager,
// the way any small Qt client of a local daemon would do it.
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <utility>

class Poster {
public:
    Poster(QUrl url, std::function<void(const QByteArray&)> onReply) : url_(std::move(url)), onReply_(std::move(onReply)) {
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
    }

    QUrl url_;
    std::function<void(const QByteArray&)> onReply_;
    QNetworkAccessManager manager_;
    QTimer timer_;
};
