/*
 * Defines the constants of the File Provider types and the few functions behind them: text forms
 * of domains, field sets and errors, the mapping of errors to errno values, the copy of an item
 * into a BasicItem, and the lock-guarded state of a Progress. A Progress keeps its counts and its
 * cancellation behind one mutex. Its cancellation handler runs outside that mutex, and only once,
 * whichever of cancel() and set_cancellation_handler() is called second.
 */
#include "platform/fileprovider/types.h"

#include <cerrno>
#include <cstring>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/progress.h"

namespace fm::fileprovider {

const ItemIdentifier ItemIdentifier::root_container{"NSFileProviderRootContainerItemIdentifier"};
const ItemIdentifier ItemIdentifier::trash_container{"NSFileProviderTrashContainerItemIdentifier"};
const ItemIdentifier ItemIdentifier::working_set{"NSFileProviderWorkingSetContainerItemIdentifier"};

// The explicit length keeps the zero byte: built from the literal alone, the first string would
// stop at that byte and be empty.
const Page initial_page_sorted_by_name{"\x00", 1};
const Page initial_page_sorted_by_date{"\x01", 1};

bool is_initial_page(const Page& page) {
  return page == initial_page_sorted_by_name || page == initial_page_sorted_by_date;
}

std::string Domain::description() const {
  std::string out;
  // Each byte is tested on its own, so each byte of a multi-byte UTF-8 character becomes its own
  // '_': "my domain/é" gives "my_domain___", since é takes two bytes.
  for (char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

std::string describe_fields(ItemFields fields) {
  static const std::pair<ItemFields, const char*> names[] = {
      {field::contents, "contents"},
      {field::filename, "filename"},
      {field::parent_item_identifier, "parentItemIdentifier"},
      {field::last_used_date, "lastUsedDate"},
      {field::tag_data, "tagData"},
      {field::favorite_rank, "favoriteRank"},
      {field::creation_date, "creationDate"},
      {field::content_modification_date, "contentModificationDate"},
      {field::file_system_flags, "fileSystemFlags"},
      {field::extended_attributes, "extendedAttributes"},
      {field::type_and_creator, "typeAndCreator"},
  };
  std::string out;
  // Names come in the table's order, not the caller's; bits outside the table are skipped and an
  // empty set gives an empty string, so filename|contents (3) gives "contents|filename".
  for (const auto& [bit, name] : names) {
    if (fields & bit) {
      if (!out.empty()) out += "|";
      out += name;
    }
  }
  return out;
}

bool is_folder_type(const std::string& type) {
  return type == content_type::folder || type == content_type::directory;
}

Error::Error(std::string d, int c, std::string description)
    : domain(std::move(d)), code(c), localized_description(std::move(description)) {}

Error Error::file_provider(int code, std::string description) {
  return Error(file_provider_error_domain, code, std::move(description));
}

Error Error::cocoa(int code, std::string description) { return Error(cocoa_error_domain, code, std::move(description)); }

Error Error::posix(int err) { return Error(posix_error_domain, err, std::strerror(err)); }

Error Error::non_existent_item(const ItemIdentifier& identifier) {
  Error e = file_provider(fp_error::no_such_item, "The item does not exist.");
  e.user_info[error_item_identifier_key] = identifier.raw_value();
  return e;
}

const char* Error::what() const noexcept {
  // Falls back to the domain name, so what() is never empty; the pointer stays valid as long as
  // this Error lives.
  return localized_description.empty() ? domain.c_str() : localized_description.c_str();
}

std::string Error::text() const {
  std::string t = domain + " " + std::to_string(code);
  if (!localized_description.empty()) t += ": " + localized_description;
  return t;
}

int to_errno(const Error& error) {
  // A POSIX error carries its errno as the code; a code of zero or below, which no errno has,
  // becomes EIO.
  if (error.domain == posix_error_domain) return error.code > 0 ? error.code : EIO;
  // Only the listed codes have their own errno; no_such_item (-1005) gives ENOENT, while
  // sync_anchor_expired, any unlisted code and any unknown domain give EIO.
  if (error.domain == file_provider_error_domain) {
    switch (error.code) {
      case fp_error::not_authenticated: return EACCES;
      case fp_error::filename_collision: return EEXIST;
      case fp_error::insufficient_quota: return EDQUOT;
      case fp_error::server_unreachable: return EHOSTDOWN;
      case fp_error::no_such_item: return ENOENT;
      case fp_error::deletion_rejected: return EPERM;
      case fp_error::directory_not_empty: return ENOTEMPTY;
      default: return EIO;
    }
  }
  if (error.domain == cocoa_error_domain) {
    switch (error.code) {
      case cocoa_error::user_cancelled: return ECANCELED;
      case cocoa_error::feature_unsupported: return ENOTSUP;
      default: return EIO;
    }
  }
  return EIO;
}

BasicItem BasicItem::snapshot(const Item& item) {
  BasicItem b;
  b.identifier = item.item_identifier();
  b.parent = item.parent_item_identifier();
  b.name = item.filename();
  b.caps = item.capabilities();
  b.type = item.content_type();
  b.flags = item.file_system_flags();
  b.size = item.document_size();
  b.children = item.child_item_count();
  b.created = item.creation_date();
  b.modified = item.content_modification_date();
  b.last_used = item.last_used_date();
  b.version = item.item_version();
  BasicItem::Extras extras;
  extras.tags = item.tag_data();
  extras.symlink_target = item.symlink_target_path();
  extras.info = item.user_info();
  extras.decoration_list = item.decorations();
  // Extras are allocated only when one of them holds something, so most items carry a null
  // pointer; once made, they are shared read-only by copies of the BasicItem.
  if (extras.tags || !extras.symlink_target.empty() || !extras.info.empty() || extras.decoration_list) {
    b.extras = std::make_shared<const BasicItem::Extras>(std::move(extras));
  }
  return b;
}

std::shared_ptr<Progress> Progress::make(std::int64_t total) {
  auto p = std::make_shared<Progress>();
  p->total_ = total;
  return p;
}

std::int64_t Progress::total_unit_count() const {
  std::lock_guard lock(m_);
  return total_;
}
std::int64_t Progress::completed_unit_count() const {
  std::lock_guard lock(m_);
  return completed_;
}
void Progress::set_total_unit_count(std::int64_t total) {
  std::lock_guard lock(m_);
  total_ = total;
}
void Progress::set_completed_unit_count(std::int64_t completed) {
  std::lock_guard lock(m_);
  completed_ = completed;
}
double Progress::fraction_completed() const {
  std::lock_guard lock(m_);
  // A total of zero or below gives 0 instead of a division; 3 completed of 4 gives 0.75.
  return total_ > 0 ? static_cast<double>(completed_) / static_cast<double>(total_) : 0.0;
}

void Progress::set_cancellation_handler(std::function<void()> handler) {
  std::unique_lock lock(m_);
  // After cancellation the handler is not stored: it runs here, on the caller's thread, with the
  // lock released so that it can query the progress.
  if (cancelled_) {
    lock.unlock();
    if (handler) handler();
    return;
  }
  cancellation_handler_ = std::move(handler);
}

void Progress::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(m_);
    // Only the first cancel() takes the handler, and clearing it leaves later calls nothing to
    // run.
    if (cancelled_) return;
    cancelled_ = true;
    handler = std::move(cancellation_handler_);
    cancellation_handler_ = nullptr;
  }
  // Outside the lock: the handler may ask the progress for its state.
  if (handler) handler();
}

bool Progress::is_cancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

}  // namespace fm::fileprovider
