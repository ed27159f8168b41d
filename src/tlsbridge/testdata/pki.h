// A throw-away certificate authority for tests: CA, server and client certificates made at run time.
#pragma once

#include <string>
#include <vector>

namespace fh::tlsbridge::testdata {

struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
};

// A CA with a fresh P-256 key that signs leaf certificates.
class TestCA {
 public:
  explicit TestCA(const std::string& commonName);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPEM() const { return ca_.certPEM; }
  // A server certificate whose SANs are `ips` (IP addresses) and `dnsNames`.
  KeyPair Server(const std::vector<std::string>& ips, const std::vector<std::string>& dnsNames) const;
  // A client certificate for TLS client authentication.
  KeyPair Client(const std::string& commonName) const;

 private:
  KeyPair issue(const std::string& commonName, const std::string& san, bool server) const;
  KeyPair ca_;
  void* key_;   // EVP_PKEY*
  void* cert_;  // X509*
};

}  // namespace fh::tlsbridge::testdata
