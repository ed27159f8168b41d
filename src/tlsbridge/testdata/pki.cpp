/*
 * Builds a small certificate authority with OpenSSL and hands out key pairs as PEM text. The
 * constructor makes a self-signed CA and keeps its key and certificate for the object's lifetime;
 * Server and Client both go through issue, which signs a fresh leaf with them. Certificates are
 * filled in by newCert, extended by addExt and signed last, because the signature covers
 * everything set before it.
 */
#include "tlsbridge/testdata/pki.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fh::tlsbridge::testdata {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "generate key");
  return k;
}

std::string pemOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  // The data pointer refers to memory inside the BIO, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The context gives OpenSSL the certificates it derives values from: "hash" reads the subject's
// public key and "keyid:always" the issuer's key identifier. Both must already be in place when
// this runs.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; otherwise a leading zero byte would be
  // needed to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate,
  // and ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the subject names itself, as a self-signed CA needs.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return c;
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, commonName, nullptr, nullptr);
  addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves copy this identifier into their authority key identifier, so the CA has to carry it.
  addExt(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign CA");
  key_ = key;
  cert_ = cert;
  ca_ = KeyPair{pemOf(cert), pemOf(key)};
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

KeyPair TestCA::issue(const std::string& commonName, const std::string& san, bool server) const {
  auto* caCert = static_cast<X509*>(cert_);
  auto* caKey = static_cast<EVP_PKEY*>(key_);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, commonName, caCert, caKey);
  addExt(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, caCert, NID_key_usage, "critical,digitalSignature");
  addExt(cert, caCert, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  addExt(cert, caCert, NID_authority_key_identifier, "keyid:always");
  // Client passes an empty string, so client certificates get no alternative names.
  if (!san.empty()) addExt(cert, caCert, NID_subject_alt_name, san);
  check(X509_sign(cert, caKey, EVP_sha256()) > 0, "sign leaf");
  KeyPair out{pemOf(cert), pemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

KeyPair TestCA::Server(const std::vector<std::string>& ips, const std::vector<std::string>& dnsNames) const {
  std::string san;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  return issue("test server", san, true);
}

KeyPair TestCA::Client(const std::string& commonName) const {
  return issue(commonName, "", false);
}

}  // namespace fh::tlsbridge::testdata
