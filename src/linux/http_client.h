#pragma once
// HTTP and HTTPS on libcurl's multi interface, driven by the application's own loop: a socket notifier
// for each socket libcurl works on and one single-shot timer for the time-out it asks for, so there is
// no network thread. Construct after the QCoreApplication, on the main thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace orvek::linux_shell {

class CurlHttpClient final : public platform::HttpClient {
public:
    // Certificates are always verified against the system's trusted authorities (SSL_CERT_FILE and
    // SSL_CERT_DIR name them, as for OpenSSL). Each entry of `extraCaCertificatesPem` holds one or
    // more PEM certificates trusted in addition, for a private authority such as a test's; the
    // application passes none.
    explicit CurlHttpClient(const std::vector<std::string>& extraCaCertificatesPem = {});
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    // Plain http:// is sent only to this computer (localhost, 127.0.0.0/8, ::1), and never through
    // a proxy; anything else must be https://, and goes through the environment's proxy if it names
    // one, or else through the one the desktop's settings give for its URL (see DesktopProxy). Redirections are followed (five at most) when they lead to an address that the same rule
    // allows. Replies from the server, whatever their status, are delivered as responses.
    std::unique_ptr<platform::PendingRequest> send(platform::HttpRequest request,
                                                   std::function<void(Result<platform::HttpResponse>)> done) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvek::linux_shell
