#include "connection/CacheFD.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "connection/utils.h"

namespace fm {
namespace {
constexpr size_t kDigestChunk = 131072;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
}  // namespace

int32_t CacheFD::stream_buffer_bytes_avail() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return stream ? stream->avail() : 0;
}

std::string CacheFD::sha1() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return {};
  std::vector<char> buffer(kDigestChunk);
  uint64_t p = 0;
  while (p < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kDigestChunk, size - p));
    ssize_t got;
    {
      std::lock_guard<std::recursive_mutex> read_lock(mutex);
      got = ::pread(static_cast<int>(fd), buffer.data(), want, static_cast<off_t>(p));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) return {};
    p += static_cast<uint64_t>(got);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return {};
  return to_lower_hex(md, md_len);
}

ssize_t CacheFD::write_data(const char* data, size_t length, off_t offset) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  ssize_t n = ::pwrite(static_cast<int>(fd), data, length, offset);
  if (n > 0 && static_cast<uint64_t>(offset) + static_cast<uint64_t>(n) > size) {
    size = static_cast<uint64_t>(offset) + static_cast<uint64_t>(n);
  }
  return n;
}

}  // namespace fm
