// The item interface: what the host reads of every file and folder the extension reports.
// The extension implements it; the host passes its own BasicItem as the template of a creation
// and as the changed item of a modification.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fileprovider/types.h"

namespace fm::fileprovider {

using UserInfoValue = std::variant<std::int64_t, std::string>;

class Item {
 public:
  virtual ~Item() = default;

  virtual ItemIdentifier item_identifier() const = 0;
  virtual ItemIdentifier parent_item_identifier() const = 0;
  virtual std::string filename() const = 0;

  virtual ItemCapabilities capabilities() const { return capability::reading; }
  // A folder type ("public.folder", "public.directory") or a file type.
  virtual std::string content_type() const = 0;
  virtual FileSystemFlags file_system_flags() const { return fs_flag::user_readable | fs_flag::user_writable; }

  virtual std::optional<std::int64_t> document_size() const { return std::nullopt; }
  virtual std::int64_t child_item_count() const { return 0; }
  virtual std::optional<Date> creation_date() const { return std::nullopt; }
  virtual std::optional<Date> content_modification_date() const { return std::nullopt; }
  virtual std::optional<Date> last_used_date() const { return std::nullopt; }

  virtual std::optional<std::string> tag_data() const { return std::nullopt; }
  virtual ItemVersion item_version() const { return {}; }
  virtual std::string symlink_target_path() const { return {}; }
  virtual std::map<std::string, UserInfoValue> user_info() const { return {}; }
  virtual std::optional<std::vector<std::string>> decorations() const { return std::nullopt; }
  virtual std::string description() const { return filename(); }

  bool is_folder() const { return is_folder_type(content_type()); }
};

using ItemPtr = std::shared_ptr<const Item>;

// An item made of plain fields. The host keeps every item it learns as one (a snapshot, so it
// never calls back into the extension's objects later), and builds templates with it.
struct BasicItem : Item {
  ItemIdentifier identifier;
  ItemIdentifier parent;
  std::string name;
  ItemCapabilities caps = capability::reading;
  std::string type = content_type::content;
  FileSystemFlags flags = fs_flag::user_readable | fs_flag::user_writable;
  std::optional<std::int64_t> size;
  std::int64_t children = 0;
  std::optional<Date> created, modified, last_used;
  ItemVersion version;
  // What few items have (tags, a link's target, user info, decorations, a description), held
  // apart: the host keeps every item it learns, and most have none of it. Shared by copies.
  struct Extras {
    std::optional<std::string> tags;
    std::string symlink_target;
    std::map<std::string, UserInfoValue> info;
    std::optional<std::vector<std::string>> decoration_list;
    std::string text;
  };
  std::shared_ptr<const Extras> extras;

  BasicItem() = default;
  // Copies every property of an item but its description: a text for logs, which the host never
  // reads and would otherwise keep, as long as the rest together, with every item of its table.
  static BasicItem snapshot(const Item& item);

  ItemIdentifier item_identifier() const override { return identifier; }
  ItemIdentifier parent_item_identifier() const override { return parent; }
  std::string filename() const override { return name; }
  ItemCapabilities capabilities() const override { return caps; }
  std::string content_type() const override { return type; }
  FileSystemFlags file_system_flags() const override { return flags; }
  std::optional<std::int64_t> document_size() const override { return size; }
  std::int64_t child_item_count() const override { return children; }
  std::optional<Date> creation_date() const override { return created; }
  std::optional<Date> content_modification_date() const override { return modified; }
  std::optional<Date> last_used_date() const override { return last_used; }
  std::optional<std::string> tag_data() const override { return extras ? extras->tags : std::nullopt; }
  ItemVersion item_version() const override { return version; }
  std::string symlink_target_path() const override { return extras ? extras->symlink_target : std::string(); }
  std::map<std::string, UserInfoValue> user_info() const override {
    return extras ? extras->info : std::map<std::string, UserInfoValue>();
  }
  std::optional<std::vector<std::string>> decorations() const override {
    return extras ? extras->decoration_list : std::nullopt;
  }
  std::string description() const override { return extras && !extras->text.empty() ? extras->text : name; }
};

}  // namespace fm::fileprovider
