#pragma once
// Whom the HTTP client's transfers trust and which proxy they may take: the system's authorities (and
// the extra ones a client is given), verification of the server and of an https:// proxy, a server
// certificate that names its host properly, and a request to this computer that never leaves it.
#include <curl/curl.h>

#include <optional>
#include <string>

namespace orvek::linux_shell {

struct Trust {
    std::string systemBundle;  // the system's bundle of authorities; empty when there is none
    std::string caBlob;        // with extra authorities: the system's bundle followed by them
};

// As OpenSSL reads its own variables: not at all in a process that runs with rights its user lacks.
std::optional<std::string> opensslVariable(const char* name);

// The system's bundle of authorities: the library's own default (Debian's), or where another
// distribution keeps its bundle, for a self-contained tree that carries this library there. Empty
// when there is none, so that a folder of authorities (SSL_CERT_DIR) can serve alone.
std::string findSystemBundle();

// Whether the environment names a proxy for https, as libcurl reads it: then libcurl follows it, as
// it always has, and the desktop's settings are not asked.
bool environmentNamesProxy();

// libcurl's CURLOPT_SSL_CTX_FUNCTION: every TLS connection, an https:// proxy's included, refuses a
// server certificate that names no host in a subjectAltName.
CURLcode requireAlternativeNames(CURL*, void* context, void*);

// Sets everything of a transfer that decides whom it trusts and whether it goes through a proxy.
// The first setting libcurl refuses, or CURLE_OK.
CURLcode applyTrust(CURL* easy, const Trust& trust, bool thisComputer);

}  // namespace orvek::linux_shell
