#include "linux/http_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>

namespace orvek::linux_shell {

namespace {

// Setting the list replaces the environment's, so it is read here and this computer added to it:
// after a redirection too, a request meant for this computer must never leave it.
std::string noProxyList() {
    const char* value = std::getenv("no_proxy");
    if (!value || !*value) value = std::getenv("NO_PROXY");
    std::string list = value ? value : "";
    if (list == "*") return list;
    if (!list.empty()) list += ',';
    return list + "localhost,127.0.0.0/8,::1";
}

// A server's own certificate must name its host in a subjectAltName, as browsers and current TLS
// libraries require: OpenSSL, and so libcurl, would otherwise fall back to the Common Name, which
// public authorities no longer vouch for. libcurl still checks the name itself; this only refuses
// a certificate that carries none of the names it should be checked against.
int refuseWithoutAlternativeNames(int preverified, X509_STORE_CTX* store) {
    if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(X509_STORE_CTX_get_current_cert(store), NID_subject_alt_name, nullptr, nullptr));
    const bool named = names && sk_GENERAL_NAME_num(names) > 0;
    GENERAL_NAMES_free(names);
    if (named) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

}  // namespace

std::optional<std::string> opensslVariable(const char* name) {
    const char* value = ::secure_getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string findSystemBundle() {
    std::string path;
    if (CURL* probe = curl_easy_init()) {
        char* own = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &own) == CURLE_OK && own) path = own;
        curl_easy_cleanup(probe);
    }
    if (!path.empty() && ::access(path.c_str(), R_OK) == 0) return path;
    for (const char* known : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                              "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
                              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}) {
        if (::access(known, R_OK) == 0) return known;
    }
    return {};
}

bool environmentNamesProxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

CURLcode requireAlternativeNames(CURL*, void* context, void*) {
    auto* ssl = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_verify(ssl, SSL_CTX_get_verify_mode(ssl) | SSL_VERIFY_PEER, &refuseWithoutAlternativeNames);
    return CURLE_OK;
}


CURLcode applyTrust(CURL* easy, const Trust& trust, bool thisComputer) {
    CURLcode refused = CURLE_OK;
    auto must = [&refused](CURLcode result) {
        if (refused == CURLE_OK) refused = result;
    };
    must(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    must(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    // The system's bundle, or the one SSL_CERT_FILE names, as OpenSSL reads it; a folder only when
    // SSL_CERT_DIR names one. The library would add Debian's /etc/ssl/certs too, and a folder turns
    // off its cache of the parsed bundle, so that every new connection would read and parse the
    // whole bundle again. Debian's folder and bundle are made from the same certificates.
    std::optional<std::string> file = opensslVariable("SSL_CERT_FILE");
    if (!file && !trust.systemBundle.empty()) file = trust.systemBundle;
    std::optional<std::string> folder = opensslVariable("SSL_CERT_DIR");
    // An https:// proxy is trusted by the same authorities as the server.
    must(curl_easy_setopt(easy, CURLOPT_CAINFO, file ? file->c_str() : nullptr));
    must(curl_easy_setopt(easy, CURLOPT_CAPATH, folder ? folder->c_str() : nullptr));
    must(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file ? file->c_str() : nullptr));
    must(curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, folder ? folder->c_str() : nullptr));
    must(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
    must(curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
    // Certificates added to the system are trusted within the hour.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
    if (!trust.caBlob.empty()) {
        // Not copied: the client keeps the bundle for as long as its transfers run.
        curl_blob blob{const_cast<char*>(trust.caBlob.data()), trust.caBlob.size(), CURL_BLOB_NOCOPY};
        must(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
        must(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob));
    }
    const std::string noProxy = noProxyList();
    must(curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str()));
    if (thisComputer) must(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
    return refused;
}

}  // namespace orvek::linux_shell
