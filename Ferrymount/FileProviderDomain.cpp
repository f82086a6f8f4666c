/*
 * Builds the File Provider error values, turns the framework's asynchronous disconnect and
 * reconnect of the application's one domain into blocking calls, and provides path and text
 * helpers. disconnectDomain and reconnectDomain look up the domain's manager and run the request
 * through await, which parks the calling thread on a future until the completion fires. Any
 * failure is wrapped with the domain name. trunc counts grapheme clusters with utf8proc, and
 * fileName and fileExtension split the last path component at its final dot.
 */
#include "Ferrymount/FileProviderDomain.h"

#include <future>
#include <memory>

#include <utf8proc.h>

#include "platform/dispatch.h"
#include "platform/fileprovider/manager.h"

namespace ferrymount {

namespace fp = fm::fileprovider;

FileProviderError FileProviderError::domainNotFound(std::string domain) {
  return FileProviderError(Kind::domainNotFound, std::move(domain), std::nullopt);
}
FileProviderError FileProviderError::disconnectFailed(std::string domain, fp::Error cause) {
  return FileProviderError(Kind::disconnectFailed, std::move(domain), std::move(cause));
}
FileProviderError FileProviderError::reconnectFailed(std::string domain, fp::Error cause) {
  return FileProviderError(Kind::reconnectFailed, std::move(domain), std::move(cause));
}

std::string FileProviderError::description() const {
  // The number is the Kind's value, so reconnectFailed reads "error 2".
  return std::string("The operation couldn't be completed. (") + errorDomain + " error " + std::to_string(code()) +
         ".)";
}

fp::Error FileProviderError::asError() const { return fp::Error(errorDomain, code(), description()); }

namespace {

// The manager of the registered domain, or none.
std::shared_ptr<fp::Manager> domainManager() {
  return fp::Manager::for_domain(fp::Domain{kFileProviderDomainIdentifier, ""});
}

// Runs a manager request and waits for its completion (which runs on another thread).
std::optional<fp::Error> await(const std::function<void(fp::Manager::Completion)>& request) {
  // The promise is held through shared_ptr so the completion lambda stays copyable while the
  // promise itself is move-only.
  auto done = std::make_shared<std::promise<std::optional<fp::Error>>>();
  auto result = done->get_future();
  fm::BlockingScope blocking;
  request([done](std::optional<fp::Error> error) { done->set_value(std::move(error)); });
  return result.get();
}

}  // namespace

std::optional<FileProviderError> disconnectDomain() {
  auto manager = domainManager();
  if (!manager) return FileProviderError::domainNotFound(kFileProviderDomainIdentifier);
  auto error = await([&](fp::Manager::Completion done) {
    manager->disconnect(kDisconnectionReason, fp::DisconnectionOptions{.temporary = true}, std::move(done));
  });
  if (error) return FileProviderError::disconnectFailed(kFileProviderDomainIdentifier, std::move(*error));
  return std::nullopt;
}

std::optional<FileProviderError> reconnectDomain() {
  auto manager = domainManager();
  if (!manager) return FileProviderError::domainNotFound(kFileProviderDomainIdentifier);
  auto error = await([&](fp::Manager::Completion done) { manager->reconnect(std::move(done)); });
  if (error) return FileProviderError::reconnectFailed(kFileProviderDomainIdentifier, std::move(*error));
  return std::nullopt;
}

std::string trunc(std::string_view text, std::size_t length, std::string_view trailing) {
  // Walk the grapheme clusters; text that is not valid UTF-8 counts byte by byte from there on.
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  // previous starts at -1 to force a break before the first cluster. cut stays at the full size
  // until cluster number `length` begins.
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  std::size_t clusters = 0;
  std::size_t cut = text.size();
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    // An undecodable byte advances one position with cp -1, which forces a break on both sides, so
    // each bad byte counts as its own cluster.
    if (n <= 0) {
      n = 1;
      cp = -1;
    }
    const bool breaks = previous < 0 || cp < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state);
    if (breaks) {
      // For example, "héllo" with length 3 starts its fourth cluster (the second "l") at byte 4,
      // because "é" takes two bytes; the result is "hél" plus trailing.
      if (clusters == length) cut = static_cast<std::size_t>(pos);
      ++clusters;
    }
    previous = cp;
    pos += n;
  }
  // With length 0, any non-empty text becomes trailing alone.
  if (clusters <= length) return std::string(text);
  return std::string(text.substr(0, cut)) + std::string(trailing);
}

namespace {
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

// Only the last dot splits the name, so "a.tar.gz" gives "a.tar" and "gz", and ".bashrc" keeps its
// whole name with no extension.
std::string fileName(std::string_view path) {
  const std::string_view last = lastPathComponent(path);
  const auto dot = last.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::string fileExtension(std::string_view path) {
  const std::string_view last = lastPathComponent(path);
  const auto dot = last.rfind('.');
  // A trailing dot gives an empty extension while fileName still drops the dot, so "x." gives "x"
  // and "".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(last.substr(dot + 1));
}

}  // namespace ferrymount
