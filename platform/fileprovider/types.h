// The File Provider framework's value types: identifiers, domains, pages, sync anchors, versions,
// capability and field bits, content types, errors and the opaque request and option objects.
//
// The extension (a plug-in) and the service host (ferrymount-fileproviderd) share these types; the
// constants keep the framework's names and numbers, because the extension compares against them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fm::fileprovider {

using Date = std::chrono::system_clock::time_point;

// An item's identity within one domain. The host never interprets the text, except for the three
// container constants below.
class ItemIdentifier {
 public:
  ItemIdentifier() = default;
  explicit ItemIdentifier(std::string raw)
      : raw_(raw.empty() ? nullptr : std::make_shared<const std::string>(std::move(raw))) {}
  const std::string& raw_value() const { return raw_ ? *raw_ : empty_text(); }
  bool operator==(const ItemIdentifier& other) const { return raw_ == other.raw_ || raw_value() == other.raw_value(); }
  std::strong_ordering operator<=>(const ItemIdentifier& other) const { return raw_value() <=> other.raw_value(); }

  static const ItemIdentifier root_container;        // "NSFileProviderRootContainerItemIdentifier"
  static const ItemIdentifier trash_container;       // "NSFileProviderTrashContainerItemIdentifier"
  static const ItemIdentifier working_set;           // "NSFileProviderWorkingSetContainerItemIdentifier"

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  // Copies share the text, which never changes: a folder's identifier is the parent of each of its
  // children, and each item's is the key of the host's table, its own field and its folder's entry.
  std::shared_ptr<const std::string> raw_;
};

using DomainIdentifier = std::string;

// A domain: the set of items one extension instance serves, shown as one folder.
struct Domain {
  DomainIdentifier identifier;
  std::string display_name;

  // A stable text naming the domain; safe as part of a file name (anything outside
  // [A-Za-z0-9._-] becomes '_'). The extension names its cache stores after it.
  std::string description() const;
  bool operator==(const Domain&) const = default;
};

// Opaque bytes chosen by an enumerator to continue a listing.
using Page = std::string;
// The two pages a listing starts from. Their lengths are not 8, so they can never be mistaken for
// an 8-byte offset that an enumerator keeps in its pages.
extern const Page initial_page_sorted_by_name;
extern const Page initial_page_sorted_by_date;
bool is_initial_page(const Page& page);

// Opaque bytes naming a point in an enumerator's change history.
using SyncAnchor = std::string;

struct ItemVersion {
  std::string content_version;
  std::string metadata_version;
  bool operator==(const ItemVersion&) const = default;
};

// What the user may do with an item. A folder's `writing` means "may add children".
using ItemCapabilities = std::uint32_t;
namespace capability {
inline constexpr ItemCapabilities reading = 1;
inline constexpr ItemCapabilities writing = 2;
inline constexpr ItemCapabilities reparenting = 4;
inline constexpr ItemCapabilities renaming = 8;
inline constexpr ItemCapabilities trashing = 16;
inline constexpr ItemCapabilities deleting = 32;
inline constexpr ItemCapabilities evicting = 64;
}  // namespace capability

using FileSystemFlags = std::uint32_t;
namespace fs_flag {
inline constexpr FileSystemFlags user_executable = 1;
inline constexpr FileSystemFlags user_readable = 2;
inline constexpr FileSystemFlags user_writable = 4;
inline constexpr FileSystemFlags hidden = 8;
}  // namespace fs_flag

// The fields of an item that a creation or modification carries.
using ItemFields = std::uint32_t;
namespace field {
inline constexpr ItemFields contents = 1;
inline constexpr ItemFields filename = 2;
inline constexpr ItemFields parent_item_identifier = 4;
inline constexpr ItemFields last_used_date = 8;
inline constexpr ItemFields tag_data = 16;
inline constexpr ItemFields favorite_rank = 32;
inline constexpr ItemFields creation_date = 64;
inline constexpr ItemFields content_modification_date = 128;
inline constexpr ItemFields file_system_flags = 256;
inline constexpr ItemFields extended_attributes = 512;
inline constexpr ItemFields type_and_creator = 1024;
}  // namespace field
// "contents|filename" and the like, for log lines.
std::string describe_fields(ItemFields fields);

// Uniform type identifiers of items.
namespace content_type {
inline constexpr const char* directory = "public.directory";
inline constexpr const char* folder = "public.folder";
inline constexpr const char* content = "public.content";
inline constexpr const char* data = "public.data";
}  // namespace content_type
// True for the folder types (and types the host treats as folders).
bool is_folder_type(const std::string& type);

// Passed to the extension with every call; the host fills in what it knows, the extension may ignore it.
struct Request {
  std::string requesting_executable;  // empty: the file manager or an unknown process
};
struct CreateItemOptions {
  bool may_already_exist = false;
};
struct ModifyItemOptions {
  bool may_already_exist = false;
};
struct DeleteItemOptions {
  bool recursive = false;
};
struct DisconnectionOptions {
  bool temporary = false;
};

// Error domains and the codes the system uses.
inline constexpr const char* file_provider_error_domain = "NSFileProviderErrorDomain";
inline constexpr const char* cocoa_error_domain = "NSCocoaErrorDomain";
inline constexpr const char* posix_error_domain = "NSPOSIXErrorDomain";

namespace fp_error {
inline constexpr int not_authenticated = -1000;
inline constexpr int filename_collision = -1001;
inline constexpr int sync_anchor_expired = -1002;
inline constexpr int insufficient_quota = -1003;
inline constexpr int server_unreachable = -1004;
inline constexpr int no_such_item = -1005;
inline constexpr int deletion_rejected = -1006;
inline constexpr int directory_not_empty = -1007;
inline constexpr int provider_not_found = -2001;
inline constexpr int cannot_synchronize = -2005;
inline constexpr int domain_disabled = -2011;
inline constexpr int provider_domain_not_found = -2013;
}  // namespace fp_error
namespace cocoa_error {
inline constexpr int user_cancelled = 3072;
inline constexpr int feature_unsupported = 3328;
}  // namespace cocoa_error

// The user-info key that carries the identifier of an item an error is about.
inline constexpr const char* error_item_identifier_key = "NSFileProviderErrorNonExistentItemIdentifier";

// An error with its domain and code, as the extension reports it. It is also what the extension
// throws where a call cannot take a completion (enumerator creation, listener endpoints).
struct Error : std::exception {
  std::string domain;
  int code = 0;
  std::map<std::string, std::string> user_info;
  std::string localized_description;

  Error() = default;
  Error(std::string domain, int code, std::string description = {});

  static Error file_provider(int code, std::string description = {});
  static Error cocoa(int code, std::string description = {});
  static Error posix(int err);
  // noSuchItem with the identifier in the user info.
  static Error non_existent_item(const ItemIdentifier& identifier);

  const char* what() const noexcept override;
  // "NSFileProviderErrorDomain -1005: <description>"
  std::string text() const;
  bool operator==(const Error& other) const { return domain == other.domain && code == other.code; }
};

// The errno that a file operation on the mount reports for an extension's error.
int to_errno(const Error& error);

}  // namespace fm::fileprovider
