#pragma once
// A certificate authority made at run time for tests, and the server certificates it signs.
// Nothing is read from or written to disk except by writeCertificate.

#include <string>
#include <vector>

namespace varbo::test {

// A certificate and its private key, both PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string keyPem;
};

class TestCertificateAuthority {
 public:
  // A new self-signed CA (P-256, valid from an hour ago for a day) named `commonName`.
  explicit TestCertificateAuthority(const std::string& commonName);

  const std::string& certificatePem() const { return ca_.certificatePem; }
  // Writes the CA certificate, as a one-certificate bundle, to `path`.
  void writeCertificate(const std::string& path) const;

  // A server certificate signed by this CA for the given DNS names and IP addresses.
  TlsIdentity issueServer(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) const;

 private:
  TlsIdentity ca_;
  std::string commonName_;
};

}  // namespace varbo::test
