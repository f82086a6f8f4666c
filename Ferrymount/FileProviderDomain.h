// Control of the single File Provider domain in which every drive appears, the errors it reports,
// and small text helpers on file paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/types.h"

namespace ferrymount {

inline constexpr char kFileProviderDomainIdentifier[] = "com.ferrymount.Ferrymount.FileProvider";
inline constexpr char kDisconnectionReason[] = "Please Launch Ferrymount to continue syncing.";

class FileProviderError {
 public:
  enum class Kind { domainNotFound = 0, disconnectFailed = 1, reconnectFailed = 2 };
  static constexpr char errorDomain[] = "Ferrymount.FileProviderError";

  static FileProviderError domainNotFound(std::string domain);
  static FileProviderError disconnectFailed(std::string domain, fm::fileprovider::Error cause);
  static FileProviderError reconnectFailed(std::string domain, fm::fileprovider::Error cause);

  Kind kind() const { return kind_; }
  int code() const { return static_cast<int>(kind_); }
  const std::string& domain() const { return domain_; }
  // The framework's error, for the two failed kinds.
  const std::optional<fm::fileprovider::Error>& cause() const { return cause_; }
  // The generic text that names the type and the code, as log lines show it:
  // "The operation couldn't be completed. (Ferrymount.FileProviderError error 1.)"
  std::string description() const;
  // The error as a domain and a code.
  fm::fileprovider::Error asError() const;

 private:
  FileProviderError(Kind kind, std::string domain, std::optional<fm::fileprovider::Error> cause)
      : kind_(kind), domain_(std::move(domain)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string domain_;
  std::optional<fm::fileprovider::Error> cause_;
};

// Both block their thread until the framework has answered; call them from a background task.
// They log nothing: their callers do.
std::optional<FileProviderError> disconnectDomain();
std::optional<FileProviderError> reconnectDomain();

// The first `length` user-perceived characters followed by `trailing`, or the text itself when it
// is no longer than that.
std::string trunc(std::string_view text, std::size_t length, std::string_view trailing);
// The last component of a path without its extension, and that extension (empty when none).
std::string fileName(std::string_view path);
std::string fileExtension(std::string_view path);

}  // namespace ferrymount
