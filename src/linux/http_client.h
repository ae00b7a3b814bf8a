#pragma once
// HTTP and HTTPS on QNetworkAccessManager. Construct after the QCoreApplication, on the main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace orvek::linux_shell {

class QtHttpClient final : public platform::HttpClient {
public:
    // Certificates are always verified against the system's trusted authorities. Each entry of
    // `extraCaCertificatesPem` holds one or more PEM certificates trusted in addition, for a private
    // authority such as a test's; the application passes none.
    explicit QtHttpClient(const std::vector<std::string>& extraCaCertificatesPem = {});
    ~QtHttpClient() override;
    QtHttpClient(const QtHttpClient&) = delete;
    QtHttpClient& operator=(const QtHttpClient&) = delete;

    // Plain http:// is sent only to this computer (localhost, 127.0.0.0/8, ::1); anything else must
    // be https://. Replies from the server, whatever their status, are delivered as responses.
    std::unique_ptr<platform::PendingRequest> send(platform::HttpRequest request,
                                                   std::function<void(Result<platform::HttpResponse>)> done) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvek::linux_shell
