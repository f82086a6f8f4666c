// The client of the drive message protocol, shared by the application and the File Provider
// extension.
//
// A request is a one-way message to a drive engine's server port
// "QX27TR51LB.com.ferrymount.fmserver.<engine id>"; its replies come back as messages of their own to
// this process's reply port "QX27TR51LB.com.ferrymount.<client name>.<engine id>", under the
// request's message id. A reply handler returns 0 when its request is finished and anything else to
// wait for more replies (progress, pages). Every request ends exactly once: with the reply for which
// its handler returns 0, or with the server-unreachable error when the client ends it (no server
// port, no reply port, a failed send, the server port lost).
//
// Threads: reply ports are served on the global queue, whose callback only looks a reply up and
// hands it to the background queue, where the handlers run (never on the main queue, which may be
// held by a send). Requests are sent from the caller's thread or from a
// block on the main queue (Delivery). Lock order: a request's own mutex, then sendMutex_, then
// stateMutex_; nothing is taken while stateMutex_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/types.h"
#include "platform/message_port.h"

namespace ferrymount {

using ReplyError = std::optional<fm::fileprovider::Error>;
// Called with each reply (and no error), or once with "" and the error when the client ends the
// request; returns 0 when the request is finished. The value returned with an error is ignored.
// The reply is the handler's to keep or drop: a large listing is then never held twice.
using ReplyHandler = std::function<int(std::string&& reply, const ReplyError& error)>;
// Told the MessagePort status of a failed send, before the request ends.
using SendFailureLog = std::function<void(std::int32_t status)>;

// Where a request is registered and sent: in a block on the main queue (the call returns first), or
// on the caller's thread before the call returns.
enum class Delivery { mainQueue, callerThread };

inline constexpr char kPortPrefix[] = "QX27TR51LB.com.ferrymount.";
inline constexpr char kServerPortPrefix[] = "QX27TR51LB.com.ferrymount.fmserver.";
// The extension's name for the top level that lists the drives; no engine serves it.
inline constexpr char kNoEngineDomain[] = "ferrymount";
inline constexpr char kExtensionClient[] = "fmclient";
inline constexpr char kApplicationClient[] = "fmuiclient";
inline constexpr char kRootContainerIdentifier[] = "NSFileProviderRootContainerItemIdentifier";

// File Provider error domain, -1004, no user info: every request the client ends by itself.
fm::fileprovider::Error serverUnreachableError();
// Item identifiers sent to the engine: the root container becomes "0".
std::string engineIdentifier(const std::string& identifier);

class FmMessages {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int portAttempts = 10;
  static constexpr std::chrono::milliseconds portRetrySleep{250};
  static constexpr std::chrono::duration<double> sendTimeout{3.0};

  static FmMessages& sharedInstance();

  // The client name in reply port names: "fmclient" (the extension) unless set; the application
  // sets "fmuiclient" before its first request. Reply ports made earlier keep their names.
  std::string fmMessagesName() const;
  void setFmMessagesName(std::string name);

  // True when a server port has been found and not lost since.
  bool connected() const;

  // The server port of an engine, found once and kept until it is lost, with this process's reply
  // port for it; null when either cannot be had (after up to ten attempts 0.25 s apart for the
  // server port). May block the caller for those attempts.
  std::shared_ptr<fm::MessagePort> port(const std::string& domain, bool canRetry = true);

  // The generic request: finds the server port on the caller's thread (none: the handler gets ""
  // and the server-unreachable error at once, on this thread, and false is returned), writes the
  // request as compact JSON, and registers and sends it in the delivery mode. A request that cannot
  // be written as JSON (text that is not UTF-8) ends at once with an invalid-argument error.
  bool sendRequest(const std::string& domain, const nlohmann::json& request, ReplyHandler handler,
                   Delivery delivery, SendFailureLog onSendFailure = {});
  // The same for a request already written, to a server port already found.
  void sendData(const std::string& domain, std::shared_ptr<fm::MessagePort> server, std::string data,
                ReplyHandler handler, Delivery delivery, SendFailureLog onSendFailure = {});
  // Compact JSON text, or none when the value holds text that is not UTF-8.
  static std::optional<std::string> writeJSON(const nlohmann::json& request);

  // ----- Item commands (the extension's; replies come to "fmclient") -----
  using TextCompletion = std::function<void(std::string&& reply, const ReplyError& error)>;
  using MultiReplyCompletion = std::function<int(const std::string& reply, const ReplyError& error)>;
  using DeleteCompletion = std::function<int(const ReplyError& error)>;
  using Date = std::chrono::system_clock::time_point;

  void itemJSON(const std::string& identifier, const std::string& domain, TextCompletion completion);
  // The engine's item named `name` in its folder `parentID` ("itemNamed"): the item's JSON, "{}"
  // when there is none, or a failure object.
  void itemNamedJSON(const std::string& parentID, const std::string& name, const std::string& domain,
                     TextCompletion completion);
  void enumerateItemsJSON(const std::string& itemID, const std::string& from, const std::string& domain,
                          TextCompletion completion);
  // The anchor is not sent: the engine reports each deleted item once, whatever the anchor.
  void enumerateChanges(const std::string& anchor, const std::string& itemID, const std::string& domain,
                        TextCompletion completion);
  void fetchItem(const std::string& identifier, const std::string& toFolder, const std::string& domain,
                 MultiReplyCompletion completion);
  // mtime: none, or an outer value holding no date, sends "0".
  void uploadItem(const std::string& path, const std::string& parentID, const std::string& name,
                  const std::optional<std::optional<Date>>& mtime, const std::string& domain,
                  MultiReplyCompletion completion);
  // Tells the engine that the new file `name` in `parentID` is being written at `path` (sent on
  // the caller's thread); the answer is only logged.
  void writingItem(const std::string& path, const std::string& parentID, const std::string& name,
                   const std::string& domain);
  void updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                  Date mtime, const std::string& domain, MultiReplyCompletion completion);
  // Ends with no error when the engine answers "ok"; with the cannot-synchronise error when it
  // answers anything else (the deletion failed on the service).
  void deleteItem(const std::string& identifier, bool recursive, const std::string& domain,
                  DeleteCompletion completion);
  // Sends the plain text "deletedItemIDs:" + text (not a JSON request).
  void deletedItemIDs(const std::string& text, const std::string& domain, TextCompletion completion);
  void recieveMessage(const std::optional<std::string>& text);

  // Whole seconds since 1970 of a date, truncated toward zero (-1.5 s gives -1).
  static std::int64_t modificationTime(Date date);

  // For tests and benches: the id the next request takes, and the requests still pending.
  std::int32_t messageIdentifier() const;
  std::size_t pendingRequests() const;

  // ----- Search, path, bucket, object and engine-control commands (the application's; replies
  // come to "fmuiclient") -----
  // One-reply completion: the reply text unchanged and no error, or "" and the error with which
  // the client ended the request. Members that complete "on the main queue" do so from a block
  // queued by the reply handler, so never inside the call; the others complete on the reply queue.
  // Without a server port every member completes at once, on the caller's thread.
  using CommandCompletion = std::function<void(const std::string& reply, const ReplyError& error)>;
  // Called once per search page; returns non-zero for the next page, 0 to end the search.
  using SearchCompletion = std::function<int(const std::string& page, const ReplyError& error)>;

  // Sent from the main queue; completion on the reply queue.
  void searchBucket(const std::string& bucket, const std::string& searchString, const std::string& domain,
                    SearchCompletion completion);
  void pathForIdentifier(const std::string& identifier, const std::string& domain, CommandCompletion completion);

  // Bucket settings: reads and setBucketEncryption complete on the main queue, the other changes
  // on the reply queue. The identifier names the bucket ("/" + name or the bare name).
  void getACL(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void getBucketPolicy(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void setBucketPolicy(const std::string& identifier, const std::string& policy, const std::string& domain,
                       CommandCompletion completion);
  void getBucketReplication(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void setBucketReplication(const std::string& identifier, const std::string& replication, const std::string& domain,
                            CommandCompletion completion);
  void getBucketCORS(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void setBucketCORS(const std::string& identifier, const std::string& cors, const std::string& domain,
                     CommandCompletion completion);
  void getBucketLifecycle(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void setBucketLifecycle(const std::string& identifier, const std::string& lifecycle, const std::string& domain,
                          CommandCompletion completion);
  void getBucketVersioning(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void getBucketAcceleration(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void setBucketAcceleration(const std::string& identifier, bool enable, const std::string& domain,
                             CommandCompletion completion);
  void getBucketEncryption(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void setBucketEncryption(const std::string& identifier, const std::string& encryptionType,
                           const std::string& encryptionKeyID, const std::string& domain,
                           CommandCompletion completion);
  void getBucketLogging(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  // The account's buckets, a JSON array of {"name", "ctime"} ("null" for none, "" when the listing
  // failed), on the main queue. Returns the server-unreachable error (after completing with it)
  // when the drive's engine cannot be reached.
  ReplyError getBuckets(const std::string& domain, CommandCompletion completion);

  // Objects, bucket creation and key lists. getObjectMetadata, getObjectURL,
  // initiateGlacierRestore and listKMS complete on the main queue, the others on the reply queue.
  // A signed URL is a credential: neither the URL nor a reply that holds one is ever logged.
  void signURL(const std::string& identifier, const std::string& expiration, const std::string& domain,
               CommandCompletion completion);
  void createBucket(const std::string& name, const std::string& region, const std::string& domain,
                    CommandCompletion completion);
  void getObjectMetadata(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void getObjectURL(const std::string& identifier, const std::string& expiration, const std::string& domain,
                    CommandCompletion completion);
  void initiateGlacierRestore(const std::string& identifier, const std::string& tier, const std::string& days,
                              const std::string& domain, CommandCompletion completion);
  void setObjectEncryption(const std::string& identifier, const std::string& encryptionType,
                           const std::string& encryptionKeyID, const std::string& domain,
                           CommandCompletion completion);
  void setBucketVersioning(const std::string& identifier, bool enable, const std::string& domain,
                           CommandCompletion completion);
  void setObjectStorageClass(const std::string& identifier, const std::string& storageClass,
                             const std::string& domain, CommandCompletion completion);
  // The identifier goes as it is (no root mapping): its first component names the bucket.
  void listKMS(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  void listKMSKeys(const std::string& identifier, const std::string& domain, CommandCompletion completion);
  // Engine control: "command" alone. The engine answers "status" with "active", "shutdown" with
  // "ok" (it keeps running) and "reconnect" with "ok" once the service has answered it again, or
  // "error".
  void reconnect(const std::string& domain, CommandCompletion completion);
  void shutdown(const std::string& domain, CommandCompletion completion);
  void status(const std::string& domain, CommandCompletion completion);

  // Where a one-reply command completes.
  enum class CompletionQueue { main, reply };
  // One command of the application: the port found on the caller's thread, the request sent in
  // the delivery mode, and the completion called once as described above. False when nothing was
  // sent (no server port, or a request that is not valid text).
  bool sendCommand(const std::string& domain, const nlohmann::json& request, Delivery delivery,
                   CompletionQueue queue, CommandCompletion completion, SendFailureLog onSendFailure = {});

 private:
  FmMessages();

  struct Pending {
    ReplyHandler handler;
    std::string domain;
    std::mutex mutex;  // held while the handler runs: one call at a time per request
    std::atomic<bool> finished{false};
    // Replies not yet handed to the handler, oldest first: progress replies and search pages
    // reach it in the order they arrived, and none is dropped behind the final one.
    std::mutex inboxMutex;
    std::deque<std::string> inbox;
    bool draining = false;  // a task is handing the inbox to the handler
    // Set when the request is ended (its engine went away): the error reaches the handler after
    // the replies already received, so an answer that arrived is never overridden.
    std::optional<fm::fileprovider::Error> ending;
  };

  std::optional<std::string> onReply(std::int32_t msgid, std::string data);
  void onServerPortInvalidated(const fm::MessagePort* port);
  void onReplyPortInvalidated(const fm::MessagePort* port);
  // Runs step "take id, register, send, count" as one step with respect to other senders.
  void registerAndSend(const std::string& domain, const std::shared_ptr<fm::MessagePort>& server,
                       const std::string& data, ReplyHandler handler, const SendFailureLog& onSendFailure);
  // Ends a request with an error, once, after the replies it has already received.
  void endWithError(std::int32_t msgid, std::shared_ptr<Pending> pending, fm::fileprovider::Error error);
  // Hands a request's received replies to its handler in order on the reply queue, then its
  // ending error if it has one.
  void drain(std::int32_t msgid, std::shared_ptr<Pending> pending);
  static void endNow(const std::shared_ptr<Pending>& pending, const fm::fileprovider::Error& error);
  std::shared_ptr<fm::MessagePort> replyPort(const std::string& domain, bool quiet);

  mutable std::mutex sendMutex_;
  mutable std::mutex stateMutex_;
  std::mutex replyPortMutex_;  // creation of reply ports (before stateMutex_)
  std::string fmMessagesName_;
  std::int32_t messageIdentifier_ = 1;
  std::map<std::int32_t, std::shared_ptr<Pending>> completionBlocks_;
  std::map<std::string, std::shared_ptr<fm::MessagePort>> machPorts_;
  std::map<std::string, std::shared_ptr<fm::MessagePort>> remoteMachPorts_;
};

}  // namespace ferrymount
