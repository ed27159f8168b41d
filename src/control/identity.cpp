#include "control/identity.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace fh::control {
namespace {

struct Free {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<BIO> memBio(std::string_view pem) {
  return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

bool IssuedFor(std::string_view certPEM, std::string_view caPEM, const std::string& clientID) {
  Owned<BIO> certBio = memBio(certPEM);
  Owned<X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return false;
  }
  char cn[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  if (n < 0 || std::string(cn, static_cast<size_t>(n)) != clientID) return false;

  Owned<X509_STORE> store(X509_STORE_new());
  Owned<BIO> caBio = memBio(caPEM);
  int added = 0;
  while (X509* raw = PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr)) {
    Owned<X509> ca(raw);
    if (X509_STORE_add_cert(store.get(), ca.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return false;
  Owned<X509_STORE_CTX> vctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(vctx.get(), store.get(), cert.get(), nullptr) != 1) return false;
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_CLIENT);
  bool ok = X509_verify_cert(vctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace fh::control
