/*
 * Builds OpenSSL client contexts that trust a given CA text and ties each connection to one server
 * name. PinnedClientContext fills a new certificate store through addCertificates, then installs
 * the client pair through useClientCertificate; NewClientContext wraps it with its own error
 * prefixes. Verification set on the context covers the certificate chain only, so ExpectServerName
 * has to run on each SSL object before its handshake to have the name checked too. Failures share
 * OpenSSL's per-thread error queue, which is why expected errors are cleared along the way.
 */
#include "tlsbridge/tls_context.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace fh::tlsbridge {
namespace ssl = boost::asio::ssl;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads the caller's memory without copying it, so `pem` has to outlive the returned
// pointer.
BioPtr memBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Adds every parsable CERTIFICATE block of `pem` to `store`; other blocks and broken
// certificates are skipped, as a PEM bundle with a stray key or comment must still work.
int addCertificates(X509_STORE* store, std::string_view pem) {
  BioPtr bio = memBio(pem);
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // PEM_read_bio allocates all three buffers. Owning them here frees them on each turn,
    // including those that leave through `continue`.
    std::unique_ptr<char, OpensslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpensslFree> d(data);
    if (std::strcmp(name, "CERTIFICATE") != 0) continue;
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and `data`
    // stays usable.
    const unsigned char* p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (!cert) continue;
    // The store takes its own reference, so `cert` may release its one at the end of the turn.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the text shows up as a "no start line" error
  return added;
}

Result<> useClientCertificate(SSL_CTX* ctx, std::string_view certPEM, std::string_view keyPEM) {
  BioPtr certBio = memBio(certPEM);
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Error(OpenSslErrorText("no certificate in the certificate PEM"));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return Error(OpenSslErrorText("unusable certificate"));
  // Intermediate certificates after the leaf go out with it.
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `extra` without a further reference, so it must not be freed
    // here; only the failure path still owns it.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Error(OpenSslErrorText("unusable chain certificate"));
    }
  }
  // The loop above ends on a queued error at the end of the text. Left there, it would be reported
  // by OpenSslErrorText as the reason for a later key failure.
  ERR_clear_error();
  BioPtr keyBio = memBio(keyPEM);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error(OpenSslErrorText("no private key in the key PEM"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    // A fixed text is returned, so OpenSSL's own entry is dropped instead of surfacing in an
    // unrelated later error.
    ERR_clear_error();
    return Errorf("private key does not match certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return Error(OpenSslErrorText("unusable private key"));
  return Ok();
}

}  // namespace

std::string OpenSslErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Zero means the queue was empty, which happens when a call fails without recording a reason.
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::shared_ptr<ssl::context>> PinnedClientContext(std::string_view caPEM, std::string_view clientCertPEM,
                                                          std::string_view clientKeyPEM) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // A fresh store: the system's default roots are never loaded.
  X509_STORE* store = X509_STORE_new();
  // The context takes ownership of the store, so the early returns below free it together with
  // `ctx`, and certificates can still be added through the pointer.
  SSL_CTX_set_cert_store(native, store);
  if (addCertificates(store, caPEM) == 0) return Error(kNoCACertificates);
  if (!clientCertPEM.empty() || !clientKeyPEM.empty()) {
    if (auto r = useClientCertificate(native, clientCertPEM, clientKeyPEM); !r) return r.error();
  }
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // For a client, this makes the handshake fail when the server's chain does not lead to a
  // certificate in the store.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<std::shared_ptr<ssl::context>> NewClientContext(std::string_view caPEM, std::string_view clientCertPEM,
                                                       std::string_view clientKeyPEM) {
  // The bridge presents a certificate only when it has both halves.
  const bool pair = !clientCertPEM.empty() && !clientKeyPEM.empty();
  // With only one half present both become empty, so the context is built without a client
  // certificate, where PinnedClientContext alone would return an error.
  auto ctx = PinnedClientContext(caPEM, pair ? clientCertPEM : "", pair ? clientKeyPEM : "");
  if (!ctx) {
    if (ctx.error().is(kNoCACertificates)) return std::move(ctx.error()).wrap("tlsbridge");
    return std::move(ctx.error()).wrap("tlsbridge: client certificate");
  }
  return ctx;
}

Result<> ExpectServerName(SSL* ssl, const std::string& hostname) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(hostname, ec);
  if (!ec) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, hostname.c_str()) != 1) {
      return Error(OpenSslErrorText("cannot expect IP address " + hostname));
    }
    // Returns before the SNI call, because the server name extension does not allow literal IP
    // addresses.
    return Ok();
  }
  // A wildcard must fill the whole label: "*.example.org" can match, "w*.example.org" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, hostname.c_str()) != 1) return Error(OpenSslErrorText("cannot expect host " + hostname));
  if (SSL_set_tlsext_host_name(ssl, hostname.c_str()) != 1) {
    return Error(OpenSslErrorText("cannot set server name " + hostname));
  }
  return Ok();
}

}  // namespace fh::tlsbridge
