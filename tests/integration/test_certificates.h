#pragma once
// A throwaway certificate authority and server certificates signed by it, made in memory with OpenSSL.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace itest {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertificatePtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Issued {
    CertificatePtr certificate;
    KeyPtr key;
};

class TestAuthority {
public:
    explicit TestAuthority(const std::string& name);
    // `altNames` in OpenSSL's notation, e.g. {"DNS:localhost", "IP:::1"}.
    Issued issue(const std::string& commonName, const std::vector<std::string>& altNames) const;
    std::string pem() const;

private:
    Issued self_;
};

}  // namespace itest
