/*
 * Builds short-lived certificates in memory with OpenSSL. The constructor makes the CA's key,
 * signs a certificate with it and keeps both as PEM text in ca_; issueServer parses that text
 * again on each call, makes a fresh server key and signs a certificate for it with the CA key.
 * Both go through newCertificate for the shared fields, then set the issuer, add extensions and
 * sign last, because the signature covers what was set before it. A failed check throws
 * std::runtime_error.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace varbo::test {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The bytes belong to the BIO, so they are copied out before the caller's Bio frees them.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string certificateToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bioText(bio.get());
}

std::string keyToPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and keyFromPem needs no passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bioText(bio.get());
}

Cert certificateFromPem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "certificate parse");
  return cert;
}

Key keyFromPem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key parse");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy (position -1 appends it), so ext is still ours to free afterwards.
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, valid from an hour ago for a day; the caller adds
// extensions and signs.
Cert newCertificate(EVP_PKEY* key, const std::string& commonName) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear the serial fits in 16 DER bytes; a first byte of 0x80 or more would
  // need a zero byte in front to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : commonName_(commonName) {
  Key key = newKey();
  Cert cert = newCertificate(key.get(), commonName);
  // The certificate names itself as issuer, so the subject must already be set; newCertificate has
  // done that.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
  ca_ = {certificateToPem(cert.get()), keyToPem(key.get())};
}

void TestCertificateAuthority::writeCertificate(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_.certificatePem;
  check(out.good(), "writing the CA certificate");
}

TlsIdentity TestCertificateAuthority::issueServer(const std::vector<std::string>& dnsNames,
                                                  const std::vector<std::string>& ipAddresses) const {
  Cert caCert = certificateFromPem(ca_.certificatePem);
  Key caKey = keyFromPem(ca_.keyPem);
  Key key = newKey();
  std::string commonName = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses[0]) : dnsNames[0];
  Cert cert = newCertificate(key.get(), commonName);
  // A verifier looks for the issuer by this name, so it has to equal the CA's subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  std::string names;
  // Both loops test the same string, so commas go only between entries: DNS names a and b give
  // "DNS:a,DNS:b", and a first IP address after them starts with ",IP:".
  for (const auto& dns : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  // The value is taken from the subject key identifier that the constructor gave the CA
  // certificate.
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid");
  if (!names.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, names);
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");
  return {certificateToPem(cert.get()), keyToPem(key.get())};
}

}  // namespace varbo::test
