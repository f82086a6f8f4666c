// Content fetch, creation and deletion: "fetchItem", "uploadItemAtPath" (with "writingItemAtPath"
// ahead of it for a large new file) and "deleteItem" sent to
// the drive's engine, their replies turned into the item, the file or the error the service gets.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "FerrymountFileProvider/FerrymountFileProvider+Completion.h"
#include "FerrymountFileProvider/FerrymountFileProvider.h"
#include "FerrymountFileProvider/FerrymountFileProviderItem.h"
#include "platform/dispatch.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int64_t kTransferUnits = 100;
constexpr std::int64_t kFetchReceivedUnits = 90;
// The name under which the Finder keeps a folder's custom icon; never a user's file.
constexpr char kFolderIconName[] = "Icon\r";

fp::Error cannotSynchronize(const std::string& why) {
  return fp::Error::file_provider(fp::fp_error::cannot_synchronize, why);
}

fp::Error noTemporaryFolder() { return cannotSynchronize("the domain has no temporary folder"); }

// The downloaded file of a fetch: the item's engine path below the fetch's own folder, which must
// stay inside that folder and be a regular file (a link could hand over any file of the user).
std::optional<fs::path> downloadedFile(const fs::path& folder, const json& item) {
  const auto it = item.find("path");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  const std::string path = it->get<std::string>();
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view part(path.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = slash + 1;
  }
  const fs::path file(folder.string() + path);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // No folder on the way may be a link out of the fetch's folder either.
  char* resolvedFile = ::realpath(file.c_str(), nullptr);
  char* resolvedFolder = ::realpath(folder.c_str(), nullptr);
  const bool inside = resolvedFile && resolvedFolder &&
                      std::string_view(resolvedFile).starts_with(std::string(resolvedFolder) + "/");
  std::free(resolvedFile);
  std::free(resolvedFolder);
  if (!inside) return std::nullopt;
  return file;
}

}  // namespace

std::string FerrymountFileProvider::globallyUniqueString() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::uint64_t a, b;
  {
    std::lock_guard lock(mutex);
    a = random();
    b = random();
  }
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0x0FFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

void FerrymountFileProvider::emptyCaches(const std::shared_ptr<fp::ObjectCache>& listings,
                                         const std::shared_ptr<fp::ObjectCache>& items) {
  try {
    if (listings) listings->remove_all();
    if (items) items->remove_all();
  } catch (const std::exception&) {
    // What is left expires on its own.
  }
}

void FerrymountFileProvider::checkTemporaryFolder() const {
  std::call_once(temporaryFolderChecked_, [this] {
    if (!tempURL_) return;
    const fs::path probe = *tempURL_ / (".xattr-" + globallyUniqueString());
    if (FILE* f = std::fopen(probe.c_str(), "w")) std::fclose(f);
    if (::setxattr(probe.c_str(), "user.com.ferrymount.probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
      Logger::shared().error("the temporary folder " + tempURL_->string() +
                             " cannot carry extended attributes: transfers show no progress");
    }
    ::unlink(probe.c_str());
  });
}

std::variant<fs::path, fp::Error> FerrymountFileProvider::stageContents(const std::optional<fs::path>& contents) const {
  if (!tempURL_) return noTemporaryFolder();
  checkTemporaryFolder();
  const fs::path staged = tempURL_->string() + "/" + globallyUniqueString();
  std::error_code ec;
  if (contents) {
    // The host hands over a file it never changes again: a second name for it is a copy that
    // costs nothing, which a large file would otherwise pay in seconds. Anything else (a link,
    // another file system) is copied.
    struct stat st {};
    const bool linked = ::lstat(contents->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        ::link(contents->c_str(), staged.c_str()) == 0;
    if (!linked) fs::copy_file(*contents, staged, fs::copy_options::none, ec);
  } else {
    fs::create_directories(staged, ec);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fp::Error::posix(ec.value());
  }
  return staged;
}

void FerrymountFileProvider::discardStaged(const fs::path& staged) {
  std::error_code ignored;
  fs::remove(staged, ignored);
}

// ---- fetch ------------------------------------------------------------------------------------

fp::ProgressPtr FerrymountFileProvider::fetch_contents(const fp::ItemIdentifier& identifier,
                                                       const std::optional<fp::ItemVersion>& version,
                                                       const fp::Request& request, fp::FetchCompletion completion) {
  return fetch_contents_progressively(identifier, version, request, nullptr, std::move(completion));
}

fp::ProgressPtr FerrymountFileProvider::fetch_contents_progressively(const fp::ItemIdentifier& identifier,
                                                                     const std::optional<fp::ItemVersion>&,
                                                                     const fp::Request&, fp::PartialContents partial,
                                                                     fp::FetchCompletion completion) {
  auto resolved = resolve(identifier);
  if (auto* error = std::get_if<fp::Error>(&resolved)) {
    completion(std::nullopt, nullptr, *error);
    return fp::Progress::make();
  }
  const std::string domain = std::get<ResolvedIdentifier>(resolved).domain;
  const std::string itemID = std::get<ResolvedIdentifier>(resolved).itemID;
  const std::string raw = identifier.raw_value();
  Logger::shared().info("fetchContents " + raw);
  auto progress = fp::Progress::make(kTransferUnits);
  progress->set_completed_unit_count(0);
  auto complete = onceOnly(std::move(completion));

  if (!tempURL_) {
    complete(std::nullopt, nullptr, noTemporaryFolder());
    return progress;
  }
  // Every fetch gets a folder of its own: two fetches of one item never write the same file, and a
  // file already handed over is never written again.
  const fs::path folder = tempURL_->string() + "/" + globallyUniqueString();
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) {
    complete(std::nullopt, nullptr, fp::Error::posix(ec.value()));
    return progress;
  }
  checkTemporaryFolder();

  auto failed = [complete, domain, itemID, folder](const std::string& why) {
    Logger::shared().error("unable to fetch contents for item", {{"itemID", itemID}, {"domain", domain}});
    // Whatever a failed fetch left in its folder is nobody's.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    complete(std::nullopt, nullptr, cannotSynchronize(why));
  };
  const bool writable = writableRoot_;
  struct Growing : std::mutex {
    std::optional<fs::path> file;
  };
  auto growing = std::make_shared<Growing>();
  FmMessages::sharedInstance().fetchItem(
      itemID, folder.string(), domain,
      [=](const std::string& reply, const ReplyError&) -> int {
        Logger::shared().info("fetchContents Completion Handler " + raw);
        if (reply.empty()) {
          failed("the drive's engine gave no answer");
          return 0;
        }
        const auto answer = replyObject(reply);
        const auto status = answer ? answer->find("status") : json::const_iterator();
        if (!answer || status == answer->end() || !status->is_string()) {
          failed("the drive's engine does not know the item");
          return 0;
        }
        const std::string text = status->get<std::string>();
        if (text == "progress") {
          if (auto percent = progressPercentage(*answer)) progress->set_completed_unit_count(*percent);
          if (partial) {
            const auto received = answer->find("receivedBytes");
            if (received != answer->end() && received->is_number_integer() && received->get<std::int64_t>() > 0) {
              // The file being written is checked once, as the finished one is.
              std::lock_guard lock(*growing);
              if (!growing->file) growing->file = downloadedFile(folder, *answer);
              if (growing->file) partial(*growing->file, received->get<std::int64_t>());
            }
          }
          return 1;
        }
        if (text != "success") {
          failed("the drive's engine could not fetch the item");
          return 0;
        }
        progress->set_completed_unit_count(kFetchReceivedUnits);
        const json record = answer->value("item", json::object());
        auto item = record.is_object() ? FerrymountFileProviderItem::fromJSON(record, domain, writable) : std::nullopt;
        const auto file = record.is_object() ? downloadedFile(folder, record) : std::nullopt;
        if (!item || !file) {
          failed("the fetched item is not a file inside the download folder");
          return 0;
        }
        Logger::shared().info("fetchContents complete: file://" + file->string());
        complete(*file, std::make_shared<FerrymountFileProviderItem>(std::move(*item)), std::nullopt);
        progress->set_completed_unit_count(kTransferUnits);
        return 0;
      });
  return progress;
}

// ---- creation ---------------------------------------------------------------------------------

fp::ProgressPtr FerrymountFileProvider::create_item(fp::ItemPtr templateItem, fp::ItemFields,
                                                    std::optional<fs::path> contents, const fp::CreateItemOptions&,
                                                    const fp::Request&, fp::ChangeCompletion completion) {
  auto progress = fp::Progress::make(kTransferUnits);
  auto complete = onceOnly(std::move(completion));
  // A cancellation after the creation completed changes nothing.
  progress->set_cancellation_handler([complete] {
    complete(nullptr, 0, false, fp::Error::cocoa(fp::cocoa_error::user_cancelled, "The creation was cancelled."));
  });

  const fp::ItemIdentifier parent = templateItem->parent_item_identifier();
  auto resolved = resolve(parent);
  if (auto* error = std::get_if<fp::Error>(&resolved)) {
    complete(nullptr, 0, false, *error);
    return fp::Progress::make();
  }
  const std::string domain = std::get<ResolvedIdentifier>(resolved).domain;
  const std::string parentID = std::get<ResolvedIdentifier>(resolved).itemID;
  const std::string name = templateItem->filename();
  const bool folderIcon = name == kFolderIconName;

  // The domain's top level holds only the drives: an item put there would be stored nowhere.
  if (parent == fp::ItemIdentifier::root_container && !folderIcon) {
    Logger::shared().error("refused to create " + name + " beside the drives");
    complete(nullptr, 0, false, fp::Error::posix(EPERM));
    return progress;
  }

  auto staged = stageContents(contents);
  if (auto* error = std::get_if<fp::Error>(&staged)) {
    complete(nullptr, 0, false, *error);
    return progress;
  }
  if (folderIcon) {
    discardStaged(std::get<fs::path>(staged));
    complete(templateItem, 0, false, std::nullopt);
    progress->set_completed_unit_count(kTransferUnits);
    return progress;
  }

  const std::optional<fp::Date> mtime = templateItem->content_modification_date();
  const bool writable = writableRoot_;
  const fs::path stagedPath = std::get<fs::path>(staged);
  FmMessages::sharedInstance().uploadItem(
      stagedPath.string(), parentID, name, mtime, domain,
      [=, listings = storage_, items = itemStorage_](const std::string& reply, const ReplyError& error) -> int {
        const auto answer = error || reply.empty() ? std::nullopt : replyObject(reply);
        if (answer && isProgressReply(*answer)) return 1;
        // Cut off, the engine sends the file again from the staged copy when it starts.
        if (!error && !reply.empty()) discardStaged(stagedPath);
        if (error || reply.empty() || reply == "{}") {
          complete(nullptr, 0, false, cannotSynchronize("the drive's engine did not store " + name));
          return 0;
        }
        auto item = answer ? FerrymountFileProviderItem::fromJSON(*answer, domain, writable) : std::nullopt;
        if (!item) {
          complete(nullptr, 0, false, cannotSynchronize("the drive's engine did not describe " + name));
          return 0;
        }
        emptyCaches(listings, items);
        progress->set_completed_unit_count(kTransferUnits);
        complete(std::make_shared<FerrymountFileProviderItem>(std::move(*item)), 0, false, std::nullopt);
        return 0;
      });
  return progress;
}

void FerrymountFileProvider::writing_item(fp::ItemPtr templateItem, const fs::path& file) {
  const fp::ItemIdentifier parent = templateItem->parent_item_identifier();
  const std::string name = templateItem->filename();
  if (parent == fp::ItemIdentifier::root_container || name == kFolderIconName) return;
  auto resolved = resolve(parent);
  if (std::get_if<fp::Error>(&resolved)) return;
  const auto target = std::get<ResolvedIdentifier>(resolved);
  // Sent on the caller's thread, before the creation that hands the file over: the engine
  // follows the file before it is asked to store it. What the engine cannot follow goes whole.
  FmMessages::sharedInstance().writingItem(file.string(), target.itemID, name, target.domain);
}

// ---- deletion ---------------------------------------------------------------------------------

fp::ProgressPtr FerrymountFileProvider::delete_item(const fp::ItemIdentifier& identifier, const fp::ItemVersion&,
                                                    const fp::DeleteItemOptions&, const fp::Request&,
                                                    fp::ErrorCompletion completion) {
  auto resolved = resolve(identifier);
  if (auto* error = std::get_if<fp::Error>(&resolved)) {
    completion(*error);
    return fp::Progress::make();
  }
  const auto target = std::get<ResolvedIdentifier>(resolved);
  auto progress = fp::Progress::make(1);
  auto complete = onceOnly(std::move(completion));
  // Folders are deleted only when empty: the service's recursive request is not passed on.
  fm::DispatchQueue::global()->async([target, progress, complete, listings = storage_, items = itemStorage_] {
    FmMessages::sharedInstance().deleteItem(target.itemID, false, target.domain,
                                            [progress, complete, listings, items](const ReplyError& error) {
                                              // Cached listings would bring the item back.
                                              if (!error) emptyCaches(listings, items);
                                              progress->set_completed_unit_count(1);
                                              complete(error);
                                              return 0;
                                            });
  });
  return progress;
}

}  // namespace ferrymount
