/*
 * Builds a self-signed P-256 root and issues server certificates from it. The constructor calls
 * newCertificate with no issuer, and issue() calls the same function with the root's certificate
 * and key, so both kinds go through one sequence of steps. A step that OpenSSL refuses ends in a
 * runtime_error naming it.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace itest {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// `value` is in OpenSSL's configuration notation, e.g. "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension made here is still ours to free.
void addExtension(X509* certificate, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
    X509_EXTENSION_free(extension);
}

// Signed by `issuer` (with `issuerKey`), or by itself when `issuer` is null.
CertificatePtr newCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                              const std::vector<std::pair<int, std::string>>& extensions) {
    CertificatePtr certificate(X509_new());
    X509* c = certificate.get();
    check(c != nullptr && X509_set_version(c, X509_VERSION_3) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit leaves 127 random bits and lets the serial fit 16 bytes of DER as a
    // positive number, with no leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c)) != nullptr, "serial");
    BN_free(number);
    // Starts an hour back, so that a verifier whose clock runs a little behind does not find the
    // certificate not yet valid.
    check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr, "validity");
    check(X509_set_pubkey(c, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(c);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    // `name` points into the certificate itself, so the CN added above is already in it when a
    // self-signed certificate takes it as its issuer.
    check(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");

    X509V3_CTX ctx;
    // "hash" is computed from the subject's public key and "keyid:always" is taken from the
    // issuer's key identifier, so the public key must be set before the extensions are made.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) addExtension(c, &ctx, nid, value);
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, hence the test for more than 0.
    check(X509_sign(c, issuer != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return certificate;
}

// {"DNS:localhost", "IP:::1"} becomes "DNS:localhost,IP:::1", the list form the extension parser
// takes.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

}  // namespace

TestAuthority::TestAuthority(const std::string& name) {
    self_.key = newKey();
    self_.certificate = newCertificate(name, self_.key.get(), nullptr, nullptr,
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}});
}

Issued TestAuthority::issue(const std::string& commonName, const std::vector<std::string>& altNames) const {
    Issued out;
    out.key = newKey();
    std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                           {NID_key_usage, "critical,digitalSignature"},
                                                           {NID_ext_key_usage, "serverAuth"},
                                                           {NID_authority_key_identifier, "keyid:always"}};
    // None at all, as certificates made before subjectAltName was required: the name is the CN's.
    if (!altNames.empty()) extensions.emplace_back(NID_subject_alt_name, join(altNames));
    out.certificate = newCertificate(commonName, out.key.get(), self_.certificate.get(), self_.key.get(), extensions);
    return out;
}

std::string TestAuthority::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_X509(bio, self_.certificate.get()) == 1, "PEM");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

}  // namespace itest
