// The message server of one started drive: it serves the drive message protocol on the drive's
// named port until the drive's quit flag leaves 0.
//
// Clients (the File Provider extension as "fmclient", the application as "fmuiclient", an
// action client as "fmactionclient") create their reply ports before they send; each request
// re-opens by name the reply ports that are missing or gone, so a client that restarts is
// reached again from its next request on. A request is one JSON object with "command" and its
// arguments; a request that is not such an object, names no known command, lacks an argument
// or finds the command's client port missing gets no answer at all.
//
// Files: Boldsync.cpp (serve loop, ports, dispatch), BoldsyncItems.cpp (item JSON, lookup and
// listing), BoldsyncDelete.cpp (deleted items and deletion), BoldsyncFetch.cpp (content
// fetch), BoldsyncUpload.cpp (upload and item update), BoldsyncBuckets.cpp (bucket and object
// commands, bucket search). It starts no shell-integration server (ShellServer.h): the
// application's drives have none.
//
// Threads. The port's callbacks run concurrently on the global background queue (one
// connection's requests one after the other); a fetch, a bucket search and an upload run as
// their own work items on the global default queue. Up to kUploadsAtOnce uploads run at once;
// a request that touches the item of a running upload (another upload, a rename or move, a
// deletion, a file followed while written) waits for that upload to end before it is served,
// and so do the requests behind it on its connection. The server keeps no state of its own
// but the client ports (guarded by ports_mutex_) and the running uploads (uploads_mutex_); the
// store guards its tables itself. A server is never destroyed while the process runs, so
// queued work always finds it.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/ConnectionResult.h"
#include "connection/RepoObject.h"

namespace fm {

class Connection;
class FilesDB;
class MessagePort;
class S3Connection;
struct QuitFlag;

class Boldsync {
 public:
  static constexpr int kQuitCheckMs = 200;
  static constexpr char kPortPrefix[] = "QX27TR51LB.com.ferrymount.";
  // Bytes of one download request and one write of a fetch.
  static constexpr int64_t kBlockSize = 640000;
  // Requests of one block before a fetch gives up on a failure that may pass.
  static constexpr int kBlockAttempts = 5;
  // Rows of remote deletions reported by one request.
  static constexpr int kDeletedLimit = 10000;
  // Search pages read by the contents step of one deletion.
  static constexpr int kDeletePageLimit = 10000;
  // Pages of one bucket search; the last one says "more": false.
  static constexpr int kSearchPageLimit = 10000;
  // "uploadItemAtPath" requests served at the same time.
  static constexpr int kUploadsAtOnce = 8;

  // The reply ports, by client name.
  enum Client : unsigned { kItemClient = 1, kUIClient = 2, kActionClient = 4 };

  Boldsync(FilesDB* store, Connection* connection) : filesDb(store), connection(connection) {}
  Boldsync(const Boldsync&) = delete;
  Boldsync& operator=(const Boldsync&) = delete;

  // Serves until quit leaves 0, checking it every 200 ms, then closes the port; returns 0.
  int boldsync(std::map<std::string, std::string> options, QuitFlag* quit);
  // Creates and schedules the server port; false when the name cannot be served (log: write
  // the attempt and its failure to the engine log).
  bool create_port(const std::string& engine_id, bool log = true);
  // The port name of a client ("fmclient", ...) or of the server ("fmserver") of a drive.
  static std::string port_name(const std::string& role, const std::string& engine_id);

  // Serves one request; returns the callback's own data (never part of the protocol).
  std::optional<std::string> message_callback2(int32_t msgid, std::string_view data);
  static void server_port_invalidated();
  static void client_port_invalidated();
  // Invalidation callbacks that have finished, across all servers (for diagnostics: a process
  // that ends can wait for the ones it caused).
  static std::atomic<int> ports_invalidated;

  // --- items (BoldsyncItems.cpp) ---
  static bool is_root_identifier(const std::string& id);
  // The full engine item JSON of an item.
  static nlohmann::json jsonFromRO(const RepoObject& item);
  // The listing form: every key but "path".
  static nlohmann::json listing_entry(const RepoObject& item);
  // Compact text, non-ASCII written as it is; invalid UTF-8 replaced, never thrown.
  static std::string dump(const nlohmann::json& value);
  std::string itemForIdentifier(const std::string& identifier);
  std::string enumerateItems(const std::string& identifier, int64_t msgid);
  // The item `name` in the folder `parent_id`, asked of the service on its own and kept in the
  // store as a listing of the folder keeps its entries (a file made here whose upload is not
  // confirmed yet is that file). "{}" when neither the service nor the store has it, a failure
  // object (see listing_failure) when the service cannot be asked, and {"error": "unsupported"}
  // for a drive that can only list the folder.
  std::string itemNamed(const std::string& parent_id, const std::string& name);
  // Lists a folder from the service into the store. found is false for a folder the service
  // does not have; failed, when set, receives the result of a listing that did not succeed
  // (then nothing is stored and no entries are returned).
  std::pair<bool, std::vector<RepoObject>> hydrate_path(std::string folder,
                                                        ConnectionResult* failed = nullptr);
  // The reply to a listing that could not be made: an object naming the failure ("error":
  // "unreachable", "unauthorized", "not_found" or "failed") and its reason ("message").
  std::string listing_failure(const ConnectionResult& result) const;
  std::string enumerateChangesForObserverFromSyncAnchor(const std::string& anchor,
                                                        const std::string& identifier);

  // --- deletions (BoldsyncDelete.cpp) ---
  std::string deletedItemIDs(const std::string& identifier);
  std::string enumerateDeletedItems(const std::string& identifier);
  // 0 when the item is gone from the service; kDeleteRefused when the service kept it or the
  // item is the drive's root (never deleted); kDeleteNotFound when the store has no such item.
  static constexpr int kDeleteRefused = -1;
  static constexpr int kDeleteNotFound = -2;
  int deleteItem(const std::string& identifier, bool recursive);
  // True when the service lists nothing inside the folder; false also when it cannot be listed.
  bool folder_is_empty(const RepoObject& folder);

  // --- content fetch (BoldsyncFetch.cpp) ---
  std::string fetchItem(const std::string& identifier, const std::string& folder, int32_t msgid);
  // Whether a local download folder named by a client can be used: an absolute path.
  static bool usable_download_folder(const std::string& folder);
  // Fetches into destination, the item's place inside the download folder (destination_in).
  // 0 done; -2 the service refused the item or the fetch failed for good; -1 the destination
  // cannot be opened.
  int download_entry(RepoObject record, const std::string& folder,
                     const std::string& destination, int32_t msgid,
                     const std::optional<std::string>& placeholder);
  void progressCallback(int percent, int32_t msgid, int64_t received, const std::string& path);
  // The destination of a remote path inside a download folder, or nullopt when the path could
  // leave it (".." or "." components, empty components, NUL bytes).
  static std::optional<std::string> destination_in(const std::string& folder,
                                                   const std::string& remote_path);

  // --- upload and update (BoldsyncUpload.cpp) ---
  // A LOCAL row of an upload that the service has not confirmed yet.
  static bool is_pending_upload(const RepoObject& local);
  // Sends again the uploads that an earlier run of the drive left pending (cut off by a crash
  // or refused by the service); one whose source is gone is dropped and logged.
  void resume_uploads();
  // A name that the service is asked to store: not empty, ".", "..", and without "/" or NUL.
  static bool valid_item_name(const std::string& name);
  // The path on the service of the item `name` in the folder `parent_id`; none (and logged,
  // unless quiet) when the name is not one path component or the folder is unknown.
  std::optional<std::string> remote_path_of(const std::string& parent_id, const std::string& name,
                                            bool quiet = false);
  // The new file `name` in `parent_id` is being written from empty at `path`: its whole parts go
  // up as they are written, and the upload of the very same file, once closed, only finishes them.
  bool writingItemAtPath(const std::string& path, const std::string& parent_id, const std::string& name);
  std::string uploadItemAtPath(const std::string& path, const std::string& parent_id,
                               const std::string& name, const std::string& mtime,
                               const std::string& msgid);
  std::string process_local_add(RepoObject row, const std::string& msgid, bool* uploaded);
  std::string handleResult(ConnectionResult result, RepoObject local, std::string msgid,
                           bool* stored);
  std::string updateItem(const std::string& identifier, const std::string& parent_id,
                         const std::string& name, const std::string& mtime,
                         const std::string& msgid);
  ConnectionResult process_local_rename(RepoObject row);
  // Moves every item below a folder to the same place below the new name, for services that
  // cannot rename a folder at once; false when the contents cannot be found or one cannot move.
  bool rename_contents(const std::string& from, const std::string& to);

  // --- buckets and bucket search (BoldsyncBuckets.cpp) ---
  // The "getBuckets" reply: [{"ctime":..,"name":..},...], "null" for none, "" on a failure or a
  // drive type without buckets.
  std::string getBuckets();
  // The search-entry form of an item: the listing keys, plus "path" when it has one.
  static nlohmann::json search_entry(const RepoObject& item);
  // Runs one search to its last page, sending each page to the application under msgid.
  void searchBucket(const std::string& identifier, const std::string& searchString, int32_t msgid);
  // Sends one page and waits up to 1 s for the answer: 1 ends the search (the client answered
  // with data, or the page could not be delivered), 0 lets it go on.
  int sendSearchResults(int32_t msgid, const std::string& text);

  std::string engineId;
  std::string mountPath;
  FilesDB* filesDb;
  Connection* connection;

 private:
  using Port = std::shared_ptr<MessagePort>;
  // One row of the command table: the command's name, the client ports of which one must be
  // present (0: none needed) and its handler. A handler returns the callback's data, or
  // nullopt when the request lacks an argument (then the request is not taken).
  using Handler = std::optional<std::string> (Boldsync::*)(const nlohmann::json& request,
                                                           int32_t msgid);
  struct Command {
    const char* name;
    unsigned required;
    Handler run;
  };
  static const std::vector<Command>& command_table();
  // Rows of the bucket and object commands, in table order (BoldsyncBuckets.cpp).
  static std::vector<Command> bucket_commands();

  // Re-opens the reply ports that are missing or gone.
  void refresh_client_ports(std::string_view request_text);
  Port client_port(Client client);
  // The member that holds a client's port; ports_mutex_ must be held.
  Port& slot(Client client);
  // Sends one reply; false when the port is absent or the send failed. With forget_on_failure
  // a failed port is dropped (when it is still the one held), so the next request re-opens it.
  // With a wait, the call returns once the client has taken the reply (or the wait has passed).
  bool send_reply(Client client, int32_t msgid, const std::string& text, double timeout_s,
                  bool forget_on_failure = false, double wait_taken_s = 0);

  // Running uploads. A path touches another when it is the same, holds it or lies inside it;
  // no path (nullopt) touches every one.
  static bool touches(const std::optional<std::string>& path, const std::string& running);
  // Waits until fewer than kUploadsAtOnce uploads run and none touches `path`, then counts the
  // upload to `path` as running; returns its ticket for upload_ended.
  uint64_t upload_started(const std::string& path);
  void upload_ended(uint64_t ticket);
  // Waits until no running upload touches `path`.
  void wait_for_uploads(const std::optional<std::string>& path);
  // The path of the item with the id, nullopt when the store does not know it.
  std::optional<std::string> item_path(const std::string& identifier);

  std::optional<std::string> cmd_itemForIdentifier(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_itemNamed(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_pathForIdentifier(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_deletedItemIDs(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_deleteItem(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_fetchItem(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_uploadItemAtPath(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_writingItemAtPath(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_updateItem(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_enumerateDeletedJSON(const nlohmann::json& request,
                                                      int32_t msgid);
  std::optional<std::string> cmd_enumerateItemsJSON(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_enumeratorForContainer(const nlohmann::json& request,
                                                        int32_t msgid);
  std::optional<std::string> cmd_currentSyncAnchor(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_reconnect(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_shutdown(const nlohmann::json& request, int32_t msgid);
  std::optional<std::string> cmd_status(const nlohmann::json& request, int32_t msgid);

  // Bucket and object commands (BoldsyncBuckets.cpp).
  S3Connection* s3() const;
  std::string object_path(const std::string& identifier);
  void reply_to(std::initializer_list<std::pair<Client, double>> ports, int32_t msgid,
                const std::string& text);
  std::optional<std::string> s3_command(
      const nlohmann::json& request, int32_t msgid, std::initializer_list<const char*> keys,
      std::initializer_list<std::pair<Client, double>> ports,
      const std::function<std::string(S3Connection&, const std::vector<std::string>&)>& run);
#define FM_BUCKET_COMMAND(NAME) \
  std::optional<std::string> cmd_##NAME(const nlohmann::json& request, int32_t msgid);
  FM_BUCKET_COMMAND(getACL)
  FM_BUCKET_COMMAND(searchBucket)
  FM_BUCKET_COMMAND(signURL)
  FM_BUCKET_COMMAND(createBucket)
  FM_BUCKET_COMMAND(getBucketPolicy)
  FM_BUCKET_COMMAND(setBucketPolicy)
  FM_BUCKET_COMMAND(getBucketCORS)
  FM_BUCKET_COMMAND(setBucketCORS)
  FM_BUCKET_COMMAND(getBucketReplication)
  FM_BUCKET_COMMAND(setBucketReplication)
  FM_BUCKET_COMMAND(getBucketLifecycle)
  FM_BUCKET_COMMAND(setBucketLifecycle)
  FM_BUCKET_COMMAND(getBuckets)
  FM_BUCKET_COMMAND(getBucketVersioning)
  FM_BUCKET_COMMAND(getBucketAcceleration)
  FM_BUCKET_COMMAND(getBucketEncryption)
  FM_BUCKET_COMMAND(getBucketLogging)
  FM_BUCKET_COMMAND(getObjectURL)
  FM_BUCKET_COMMAND(initiateGlacierRestore)
  FM_BUCKET_COMMAND(getObjectMetadata)
  FM_BUCKET_COMMAND(setBucketEncryption)
  FM_BUCKET_COMMAND(setObjectEncryption)
  FM_BUCKET_COMMAND(setBucketVersioning)
  FM_BUCKET_COMMAND(setBucketAcceleration)
  FM_BUCKET_COMMAND(setObjectStorageClass)
  FM_BUCKET_COMMAND(listKMS)
  FM_BUCKET_COMMAND(listKMSKeys)
#undef FM_BUCKET_COMMAND

  Port serverPort;
  // The drive's quit flag while the server runs ("shutdown" asks it to stop).
  std::atomic<QuitFlag*> quit_{nullptr};
  std::mutex ports_mutex_;  // guards the three client ports; taken alone, never while sending
  Port clientPort;
  Port clientUIPort;
  Port clientActionPort;
  std::mutex uploads_mutex_;  // guards uploads_ and next_upload_; taken alone
  std::condition_variable uploads_changed_;
  std::map<uint64_t, std::string> uploads_;  // running uploads: ticket -> path on the service
  uint64_t next_upload_ = 0;
};

}  // namespace fm
