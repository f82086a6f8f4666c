// The item commands of the File Provider extension. The engine answers them on the "fmclient"
// reply port of the drive.
#include <cmath>
#include <limits>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
using nlohmann::json;

namespace {

// The single accessor every command here uses for the process's shared logger.
Logger& messageLogger() { return Logger::shared(); }

// Adapts a one-shot completion to a ReplyHandler that always returns 0. The first reply, or the
// client's error, therefore finishes the request. The reply is moved on rather than copied.
ReplyHandler oneReply(FmMessages::TextCompletion completion) {
  return [completion = std::move(completion)](std::string&& reply, const ReplyError& error) {
    completion(std::move(reply), error);
    return 0;
  };
}

// Builds a SendFailureLog that logs the prefix followed by the decimal MessagePort status, at
// error level.
SendFailureLog errorLog(std::string prefix) {
  return [prefix = std::move(prefix)](std::int32_t status) {
    messageLogger().error(prefix + std::to_string(status));
  };
}

}  // namespace

// Example: 12.9 s after the epoch becomes 12.9 as a double, and trunc gives 12.
std::int64_t FmMessages::modificationTime(Date date) {
  const double seconds = std::chrono::duration<double>(date.time_since_epoch()).count();
  // Out of range (only reachable with a custom clock) saturates rather than overflowing.
  if (!std::isfinite(seconds)) return 0;
  // 9.2e18 lies just below the int64 maximum (about 9.223e18). Any value that passes both bounds
  // therefore converts without overflow.
  if (seconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(seconds));
}

// The server port is found on the caller's thread, which may block. Registration and send happen
// later in a main-queue block. Every failure before that calls the completion synchronously on
// this thread and returns.
void FmMessages::itemJSON(const std::string& identifier, const std::string& domain, TextCompletion completion) {
  auto server = port(domain);
  if (!server) {
    completion("", serverUnreachableError());
    return;
  }
  // An empty identifier is only logged; the request is still written and sent.
  if (identifier.empty()) messageLogger().notice("nil item identifier");
  auto data = writeJSON({{"command", "itemForIdentifier"}, {"identifier", engineIdentifier(identifier)}});
  // writeJSON fails only for text that is not UTF-8. That ends the request with EINVAL rather than
  // the server-unreachable error.
  if (!data) {
    completion("", fp::Error::posix(EINVAL));
    return;
  }
  sendData(domain, std::move(server), std::move(*data), oneReply(std::move(completion)), Delivery::mainQueue,
           errorLog("itemJSON couldn't send "));
}

void FmMessages::itemNamedJSON(const std::string& parentID, const std::string& name, const std::string& domain,
                               TextCompletion completion) {
  auto server = port(domain);
  if (!server) {
    completion("", serverUnreachableError());
    return;
  }
  // The parent identifier gets the root mapping; the name goes as given.
  auto data = writeJSON({{"command", "itemNamed"}, {"parent", engineIdentifier(parentID)}, {"name", name}});
  if (!data) {
    completion("", fp::Error::posix(EINVAL));
    return;
  }
  sendData(domain, std::move(server), std::move(*data), oneReply(std::move(completion)), Delivery::mainQueue,
           errorLog("itemNamedJSON couldn't send "));
}

void FmMessages::enumerateItemsJSON(const std::string& itemID, const std::string& from, const std::string& domain,
                                    TextCompletion completion) {
  auto server = port(domain);
  if (!server) {
    messageLogger().error("enumerateItemsJSON no port " + itemID);
    completion("", serverUnreachableError());
    return;
  }
  messageLogger().debug("enumerateItemsJSON starting " + itemID);
  auto data = writeJSON({{"command", "enumerateItemsJSON"}, {"identifier", engineIdentifier(itemID)}, {"from", from}});
  if (!data) {
    completion("", fp::Error::posix(EINVAL));
    return;
  }
  // itemID is captured by copy so the handler can still log it when the reply arrives after the
  // caller's string is gone.
  ReplyHandler handler = [itemID, completion = std::move(completion)](std::string&& reply, const ReplyError& error) {
    messageLogger().debug("enumerateItemsJSON completion block " + itemID);
    completion(std::move(reply), error);
    return 0;
  };
  sendData(domain, std::move(server), std::move(*data), std::move(handler), Delivery::mainQueue,
           errorLog("enumerateItemsJSON couldn't send "));
}

// The command sent is "enumerateDeletedJSON" with only the identifier. The no-port and
// send-failure logs use that name as well.
void FmMessages::enumerateChanges(const std::string& /*anchor*/, const std::string& itemID, const std::string& domain,
                                  TextCompletion completion) {
  auto server = port(domain);
  if (!server) {
    messageLogger().error("enumerateDeletedJSON no port " + itemID);
    completion("", serverUnreachableError());
    return;
  }
  messageLogger().debug("enumerateChanges starting " + itemID);
  auto data = writeJSON({{"command", "enumerateDeletedJSON"}, {"identifier", engineIdentifier(itemID)}});
  if (!data) {
    completion("", fp::Error::posix(EINVAL));
    return;
  }
  sendData(domain, std::move(server), std::move(*data), oneReply(std::move(completion)), Delivery::mainQueue,
           errorLog("enumerateDeletedJSON couldn't send "));
}

// sendRequest does the port lookup and the no-port and invalid-text endings itself. The
// completion's int return decides whether the request stays open for further progress replies. No
// send-failure log is passed.
void FmMessages::fetchItem(const std::string& identifier, const std::string& toFolder, const std::string& domain,
                           MultiReplyCompletion completion) {
  sendRequest(domain, {{"command", "fetchItem"}, {"identifier", engineIdentifier(identifier)}, {"toFolder", toFolder}},
              std::move(completion), Delivery::mainQueue);
}

void FmMessages::uploadItem(const std::string& path, const std::string& parentID, const std::string& name,
                            const std::optional<std::optional<Date>>& mtime, const std::string& domain,
                            MultiReplyCompletion completion) {
  auto server = port(domain);
  if (!server) {
    completion("", serverUnreachableError());
    return;
  }
  // Both optional layers must hold a value to get a real time; otherwise "0" is sent. The seconds
  // go as decimal text, e.g. 12.9 s becomes "12".
  const std::int64_t seconds = mtime && *mtime ? modificationTime(**mtime) : 0;
  messageLogger().info("uploadItem with mtime " + path + ", " + std::to_string(seconds));
  auto data = writeJSON({{"command", "uploadItemAtPath"},
                         {"path", path},
                         {"parentID", parentID},
                         {"name", name},
                         {"mtime", std::to_string(seconds)}});
  if (!data) {
    completion("", fp::Error::posix(EINVAL));
    return;
  }
  // Registered and sent on the caller's thread before return. A failed send is logged with its
  // status at info level.
  sendData(domain, std::move(server), std::move(*data), std::move(completion), Delivery::callerThread,
           [](std::int32_t status) { messageLogger().info("uploadItem " + std::to_string(status)); });
}

void FmMessages::writingItem(const std::string& path, const std::string& parentID, const std::string& name,
                             const std::string& domain) {
  messageLogger().info("writingItem " + path);
  // Nothing is returned to the caller. The handler only logs when the request ended with an error
  // or the answer was not "ok", and returns 0 so that first reply ends the request.
  sendRequest(
      domain, {{"command", "writingItemAtPath"}, {"path", path}, {"parentID", parentID}, {"name", name}},
      [path](const std::string& reply, const ReplyError& error) {
        if (error || reply != "ok") messageLogger().info("writingItem not followed: " + path);
        return 0;
      },
      Delivery::callerThread, errorLog("writingItem couldn't send "));
}

void FmMessages::updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                            Date mtime, const std::string& domain, MultiReplyCompletion completion) {
  // Here mtime goes as a JSON number, where uploadItem sends text. The identifier and parentID go
  // as passed, with no root mapping. The completion's return keeps the request open or ends it.
  sendRequest(domain,
              {{"command", "updateItem"},
               {"identifier", identifier},
               {"parentID", parentID},
               {"name", name},
               {"mtime", modificationTime(mtime)}},
              std::move(completion), Delivery::mainQueue, errorLog("updateItem failed for "));
}

void FmMessages::deleteItem(const std::string& identifier, bool recursive, const std::string& domain,
                            DeleteCompletion completion) {
  // The engine answers "ok", "not_found" or "error"; a failed deletion must not look like a done one.
  ReplyHandler handler = [completion = std::move(completion)](const std::string& reply, const ReplyError& error) {
    // Errors with which the client ended the request reach the completion unchanged.
    if (error) return completion(error);
    if (reply == "ok") return completion(std::nullopt);
    // "not_found" maps to no_such_item. Any other text, including "error", falls through to
    // cannot_synchronize.
    if (reply == "not_found") {
      return completion(fp::Error::file_provider(fp::fp_error::no_such_item, "the drive does not know the item"));
    }
    return completion(fp::Error::file_provider(fp::fp_error::cannot_synchronize, "the drive could not delete the item"));
  };
  // recursive goes as the text "true" or "false", not as a JSON boolean.
  sendRequest(domain, {{"command", "deleteItem"}, {"identifier", identifier}, {"recursive", recursive ? "true" : "false"}},
              std::move(handler), Delivery::callerThread, errorLog("deleteItem failed for "));
}

// The raw text is prefixed without JSON encoding, so no UTF-8 check applies: text "x" sends
// "deletedItemIDs:x". No send-failure log is passed.
void FmMessages::deletedItemIDs(const std::string& text, const std::string& domain, TextCompletion completion) {
  auto server = port(domain);
  if (!server) {
    completion("", serverUnreachableError());
    return;
  }
  ReplyHandler handler = [completion = std::move(completion)](std::string&& reply, const ReplyError& error) {
    messageLogger().debug("in completion block");
    completion(std::move(reply), error);
    return 0;
  };
  sendData(domain, std::move(server), "deletedItemIDs:" + text, std::move(handler), Delivery::callerThread);
}

// Logs the text at info level when present; an empty optional does nothing.
void FmMessages::recieveMessage(const std::optional<std::string>& text) {
  if (text) messageLogger().info(*text);
}

}  // namespace ferrymount
