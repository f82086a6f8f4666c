// Item modification: the changed fields decide which command carries a change to the drive's
// engine ("uploadItemAtPath" for new contents, "updateItem" for a rename, a move or a new date,
// "deleteItem" for a move to the trash, "itemForIdentifier" to re-read what the engine does not
// store), and the item as the engine then describes it goes back to the service.
#include <chrono>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "FerrymountFileProvider/FerrymountFileProvider+Completion.h"
#include "FerrymountFileProvider/FerrymountFileProvider.h"
#include "FerrymountFileProvider/FerrymountFileProviderItem.h"
#include "FerrymountFileProvider/FerrymountFileProviderItemEnumerator.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int64_t kChangeUnits = 100;

// "["contents", "filename"]": the changed fields a log line names, in this order.
std::string changedFieldNames(fp::ItemFields changed) {
  static constexpr std::pair<fp::ItemFields, const char*> kNamed[] = {
      {fp::field::content_modification_date, "contentModificationDate"},
      {fp::field::contents, "contents"},
      {fp::field::creation_date, "creationDate"},
      {fp::field::last_used_date, "lastUsedDate"},
      {fp::field::file_system_flags, "fileSystemFlags"},
  };
  std::string text = "[";
  for (const auto& [bit, name] : kNamed) {
    if (!(changed & bit)) continue;
    if (text.size() > 1) text += ", ";
    text += std::string("\"") + name + "\"";
  }
  return text + "]";
}

std::int64_t wholeSeconds(fp::Date date) { return FmMessages::modificationTime(date); }

fp::Error serverUnreachable() { return serverUnreachableError(); }

fp::Error cannotSynchronize(const std::string& why) {
  return fp::Error::file_provider(fp::fp_error::cannot_synchronize, why);
}

}  // namespace

fp::ProgressPtr FerrymountFileProvider::modify_item(fp::ItemPtr changedItem, const fp::ItemVersion&,
                                                    fp::ItemFields changed, std::optional<fs::path> contents,
                                                    const fp::ModifyItemOptions&, const fp::Request&,
                                                    fp::ChangeCompletion completion) {
  const fp::ItemPtr x = changedItem;
  Logger::shared().info("modifyItem: " + x->filename() + " changed " + changedFieldNames(changed));

  const fp::ItemIdentifier identifier = x->item_identifier();
  auto resolved = resolve(identifier);
  if (auto* error = std::get_if<fp::Error>(&resolved)) {
    completion(nullptr, 0, false, *error);
    return fp::Progress::make();
  }
  const std::string domain = std::get<ResolvedIdentifier>(resolved).domain;
  const std::string itemID = std::get<ResolvedIdentifier>(resolved).itemID;
  auto complete = onceOnly(std::move(completion));
  auto progress = fp::Progress::make(kChangeUnits);
  progress->set_completed_unit_count(kChangeUnits);

  const fp::ItemIdentifier parent = x->parent_item_identifier();
  const CompositeIdentifier parentParts = splitItemIdentifier(parent.raw_value());
  // The parent's engine id; the framework's own containers go as they are.
  const std::string parentID = parentParts.hasDomain ? parentParts.itemID : parent.raw_value();
  const bool writable = writableRoot_;
  // Items and listings cached before a change describe the item as it was.
  const auto listings = storage_;
  const auto items = itemStorage_;

  // Re-reads the item: what the engine does not store comes back as the engine has it.
  auto reread = [=](std::optional<fp::Date> lastUsed) {
    FmMessages::sharedInstance().itemJSON(itemID, domain, [=](const std::string& reply, const ReplyError&) {
      if (reply.empty()) return complete(x, 0, false, serverUnreachable());
      if (reply == "{}") return complete(x, 0, false, fp::Error::non_existent_item(identifier));
      const auto answer = replyObject(reply);
      if (answer) Logger::shared().info("itemJSON " + reply);
      auto item = answer ? FerrymountFileProviderItem::fromJSON(*answer, domain, writable) : std::nullopt;
      if (!item) return complete(nullptr, 0, false, cannotSynchronize("the drive's engine did not describe the item"));
      if (lastUsed) item->aTime = *lastUsed;
      complete(std::make_shared<FerrymountFileProviderItem>(std::move(*item)), 0, false, std::nullopt);
    });
  };

  if (changed == fp::field::last_used_date) {
    reread(x->last_used_date());
    auto untouched = fp::Progress::make(kChangeUnits);
    untouched->set_completed_unit_count(0);
    return untouched;
  }

  // A drive's top folder is the drive list's, not the engine's: it answers as the list has it.
  const bool driveItem = splitItemIdentifier(identifier.raw_value()).hasDomain;
  if (driveItem && itemID == "0") {
    if (configured()) {
      if (const auto drive = connectedDrive(domain)) {
        auto top = topFolderItem(*drive, kNoEngineDomain, writable);
        complete(top ? std::make_shared<FerrymountFileProviderItem>(std::move(*top)) : nullptr, 0, false, std::nullopt);
        return progress;
      }
    }
  } else if (driveItem && parent == fp::ItemIdentifier::root_container) {
    // Beside the drives an item would be stored nowhere.
    Logger::shared().error("refused to move " + x->filename() + " beside the drives");
    complete(nullptr, 0, false, fp::Error::posix(EPERM));
    return progress;
  }

  if (changed == fp::field::file_system_flags) {
    reread(std::nullopt);
    return progress;
  }

  if ((changed & fp::field::parent_item_identifier) && parent == fp::ItemIdentifier::trash_container) {
    FmMessages::sharedInstance().deleteItem(
        itemID, false, domain, [complete, listings = storage_, items = itemStorage_](const ReplyError& error) {
          emptyCaches(listings, items);
          complete(nullptr, 0, false, error);
          return 0;
        });
    return progress;
  }

  if (changed == fp::field::extended_attributes) {
    complete(x, 0, false, std::nullopt);
    return progress;
  }

  // A folder of another drive is another engine's: the item cannot move there in one step.
  if ((changed & fp::field::parent_item_identifier) && parentParts.hasDomain && parentParts.domain != domain) {
    complete(nullptr, 0, false, fp::Error::posix(EXDEV));
    return progress;
  }

  const bool newContents = (changed & fp::field::contents) && contents;
  const bool renamed = changed & (fp::field::filename | fp::field::parent_item_identifier);
  const bool update = changed & (fp::field::filename | fp::field::parent_item_identifier |
                                 fp::field::content_modification_date);

  // The update's answer: the item as the engine has it after the rename, move or date change.
  auto updateHandler = [=](std::function<void(fp::ItemPtr)> then) {
    return [=](const std::string& reply, const ReplyError&) -> int {
      progress->set_completed_unit_count(kChangeUnits);
      if (reply == "{}") {
        complete(nullptr, 0, false, fp::Error::non_existent_item(identifier));
        return 0;
      }
      if (reply.empty()) {
        complete(nullptr, 0, false, serverUnreachable());
        return 0;
      }
      const auto answer = replyObject(reply);
      if (answer && answer->contains("error")) {
        // The engine could not make the change (the service refused it or was away): said, not
        // answered with the item where it still is.
        complete(nullptr, 0, false, engineFailure(*answer, identifier));
        return 0;
      }
      auto item = answer ? FerrymountFileProviderItem::fromJSON(*answer, domain, writable) : std::nullopt;
      if (!item) {
        complete(nullptr, 0, false, cannotSynchronize("the drive's engine did not describe the item"));
        return 0;
      }
      emptyCaches(listings, items);
      then(std::make_shared<FerrymountFileProviderItem>(std::move(*item)));
      return 0;
    };
  };
  const fp::Date updateDate = x->content_modification_date().value_or(std::chrono::system_clock::now());

  if (newContents) {
    auto staged = stageContents(contents);
    if (auto* error = std::get_if<fp::Error>(&staged)) {
      complete(nullptr, 0, false, *error);
      return progress;
    }
    const std::string stagedPath = std::get<fs::path>(staged).string();
    auto upload = [=]() {
      FmMessages::sharedInstance().uploadItem(
          stagedPath, parentID, x->filename(), x->content_modification_date(), domain,
          [=](const std::string& reply, const ReplyError& error) -> int {
            progress->set_completed_unit_count(kChangeUnits);
            auto answer = error || reply.empty() ? std::nullopt : replyObject(reply);
            if (answer && isProgressReply(*answer)) {
              if (auto percent = progressPercentage(*answer)) progress->set_completed_unit_count(*percent);
              return 1;
            }
            // Cut off, the engine sends the file again from the staged copy when it starts.
            if (!error && !reply.empty()) discardStaged(stagedPath);
            if (error || reply.empty()) {
              complete(nullptr, 0, false, serverUnreachable());
              return 0;
            }
            if (answer) {
              if (auto used = x->last_used_date()) (*answer)["atime"] = wholeSeconds(*used);
              if (auto modified = x->content_modification_date()) (*answer)["mtime"] = wholeSeconds(*modified);
            }
            auto item = answer ? FerrymountFileProviderItem::fromJSON(*answer, domain, true) : std::nullopt;
            if (!item) {
              complete(nullptr, 0, false, cannotSynchronize("the drive's engine did not store " + x->filename()));
              return 0;
            }
            if (auto modified = x->content_modification_date()) item->mTime = *modified;
            emptyCaches(listings, items);
            complete(std::make_shared<FerrymountFileProviderItem>(std::move(*item)), 0, false, std::nullopt);
            return 0;
          });
    };
    if (!renamed) {
      upload();
      return progress;
    }
    // Renamed or moved as well: the item moves first and the contents follow it there, so the old
    // name never keeps the old contents on the service.
    auto uploading = std::make_shared<bool>(false);
    auto moved = updateHandler([upload, uploading](fp::ItemPtr) {
      *uploading = true;
      upload();
    });
    FmMessages::sharedInstance().updateItem(
        itemID, parentID, x->filename(), updateDate, domain,
        [moved, uploading, stagedPath](const std::string& reply, const ReplyError& error) {
          const int more = moved(reply, error);
          // A move that failed leaves the contents unsent: their staged copy is nobody's.
          if (!*uploading) discardStaged(stagedPath);
          return more;
        });
    return progress;
  }

  if (update) {
    FmMessages::sharedInstance().updateItem(
        itemID, parentID, x->filename(), updateDate, domain,
        updateHandler([complete](fp::ItemPtr item) { complete(std::move(item), 0, false, std::nullopt); }));
    return progress;
  }

  // Nothing the engine stores changed (creation date, tags, contents without a file): the item
  // stays as it is.
  complete(x, 0, false, std::nullopt);
  return progress;
}

}  // namespace ferrymount
