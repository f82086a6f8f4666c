/*
 * Wraps an OpenSSL digest context. The constructor allocates the context and starts SHA-1, update
 * feeds bytes, hex finishes the digest and spells it out, and sha1_hex does all three for a single
 * string.
 */
#include "support/digest.h"

#include <openssl/evp.h>

namespace fmtest {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Sha1::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest, &size);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first, so byte 0xa5 becomes "a5".
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

std::string sha1_hex(const std::string& data) {
  Sha1 sha;
  sha.update(data.data(), data.size());
  return sha.hex();
}

}  // namespace fmtest
