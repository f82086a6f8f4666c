// SHA-1 digests in lower-case hex, of a whole string or of data fed piece by piece.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace fmtest {

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const char* data, size_t n);
  // The digest of everything fed so far; the object is spent after it.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha1_hex(const std::string& data);

}  // namespace fmtest
