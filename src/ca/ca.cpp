/*
 * Decodes the first PEM block of a text, hashes its decoded bytes when it is labelled a
 * certificate, and encodes those bytes again as the PEM to hand back.
 */
#include "ca/ca.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

#include "crypto/sha256.h"

namespace fh::ca {

FingerprintResult Fingerprint(std::string_view pem) {
  FingerprintResult out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return out;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the first block is skipped by PEM_read_bio; on failure it hands over no buffers,
  // so there is nothing to free here.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return out;
  if (std::strcmp(name, "CERTIFICATE") == 0) {
    out.digest = crypto::Sha256({reinterpret_cast<const char*>(data), static_cast<size_t>(len)});
    out.found = true;
    // Written back from the very bytes that were hashed, so nothing unhashed can ride along.
    std::unique_ptr<BIO, decltype(&BIO_free)> written(BIO_new(BIO_s_mem()), BIO_free);
    char* text = nullptr;
    if (written && PEM_write_bio(written.get(), "CERTIFICATE", "", data, len) > 0) {
      long n = BIO_get_mem_data(written.get(), &text);
      if (n > 0) out.certPEM.assign(text, static_cast<size_t>(n));
    }
    // A failed re-encoding also withdraws the digest and the flag, so found never stands beside an
    // empty certPEM.
    if (out.certPEM.empty()) out = FingerprintResult{};
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace fh::ca
