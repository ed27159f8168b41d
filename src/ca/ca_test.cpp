/*
 * Builds fresh certificates with OpenSSL and feeds Fingerprint texts that mix them with keys,
 * chains and loose words. The expected digest comes from X509_digest, so it does not depend on the
 * code under test.
 */
#include "ca/ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace fh::ca {
namespace {

// A throw-away self-signed certificate and its key, made fresh for the test.
struct Made {
  std::string certPem;
  std::string keyPem;
  std::array<uint8_t, 32> digest{};
};

Made makeCert(const char* cn) {
  Made m;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The issuer is copied from the subject to make the certificate self-signed. Signing follows
  // because the signature covers the fields set above.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  // Runs one PEM writer against a memory BIO. The text is copied before BIO_free, since p points
  // into the BIO's own memory.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  m.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  m.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  unsigned int n = 0;
  // X509_digest hashes the DER encoding, the same bytes a PEM block carries in base64.
  X509_digest(x, EVP_sha256(), m.digest.data(), &n);
  X509_free(x);
  EVP_PKEY_free(key);
  return m;
}

TEST(Fingerprint, FirstCertificateDecides) {
  Made a = makeCert("a");
  Made b = makeCert("b");
  struct Case {
    const char* name;
    std::string pem;
    bool found;
    std::array<uint8_t, 32> digest;
    std::string certPEM;  // the one certificate kept: nothing that came with it
  };
  // The first block decides: a key in front hides the certificate behind it, while a key behind a
  // certificate is dropped from certPEM.
  const Case cases[] = {
      {"one certificate", a.certPem, true, a.digest, a.certPem},
      {"chain gives the first", a.certPem + b.certPem, true, a.digest, a.certPem},
      {"text before the block", "issuer: a\n" + b.certPem, true, b.digest, b.certPem},
      {"text after the block", a.certPem + "trust me\n" + a.keyPem, true, a.digest, a.certPem},
      {"key first", a.keyPem + a.certPem, false, {}, ""},
      {"no PEM at all", "not a certificate", false, {}, ""},
      {"empty", "", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FingerprintResult r = Fingerprint(c.pem);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.digest, c.digest);
    EXPECT_EQ(r.certPEM, c.certPEM);
  }
}

}  // namespace
}  // namespace fh::ca
