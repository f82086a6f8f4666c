// The backend of Dropbox drives (drive type "dropbox"), over the service's API version 2 with
// OAuth 2 bearer tokens.
//
// Dropbox names items by path: every request carries the drive's remote root (`mountpoint`)
// followed by the engine's path of the item. Calls whose arguments and results are JSON go to
// the RPC host; file contents move through the content host, their arguments in the
// "Dropbox-API-Arg" header. When the account's root namespace is known, requests that address
// items carry it in "Dropbox-API-Path-Root" so that team spaces resolve from the account's root.
//
// Editors' lock files ("~$name") are stored on the service as "~!name": every path sent is mapped
// that way and every name read back is mapped again, so such files round-trip unchanged.
//
// Files up to kSingleUploadLimit bytes go up in one request; larger ones through an upload
// session of kSessionChunk bytes per request, committed by the finish request. Nothing is held
// in memory whole: every request streams from the cache file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class FilesDB;

class DropboxConnection : public HTTPConnection {
 public:
  // Largest file that goes up in one request; a file of kSessionChunk bytes takes a session.
  static constexpr uint64_t kSingleUploadLimit = 49999999;
  // Bytes per request of an upload session.
  static constexpr uint64_t kSessionChunk = 50000000;

  // The state of one upload session; lives inside one `upload` call.
  struct DropboxUploadHandle {
    std::string path;        // the Dropbox path the file is committed to
    std::string session_id;  // from the start reply; empty before it
    uint64_t offset = 0;     // bytes the service has accepted
    int32_t mtime = 0;       // the cache file's modification time, read before the finish
  };

  explicit DropboxConnection(FilesDB* db = nullptr);

  /* 7 */ ConnectionResult searchBucket(const std::string& path, const std::string& query, std::string& cursor,
                                        std::vector<RepoObject>& out) override;
  /* 10 */ bool is_list_changes_supported() override;
  /* 11 */ ConnectionResult list_changes(std::vector<RepoObject>& out, std::string& token) override;
  /* 12 */ ConnectionResult listdir(const std::string& path, const std::string& id,
                                    std::vector<RepoObject>& out) override;
  /* 15 */ ConnectionResult mkdir(const std::string& name, const std::string& parent, int mtime) override;
  /* 16 */ ConnectionResult upload(const std::string& path, const std::string& id, const std::string& parent_id,
                                   std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
  /* 17 */ ConnectionResult rename(const std::string& src_path, const std::string& id,
                                   const std::string& src_parent_id, const std::string& dst_path,
                                   const std::string& dst_parent_id, bool is_dir) override;
  /* 18 */ ConnectionResult unlink(const std::string& path, const std::string& id, bool is_dir) override;
  /* 19 */ std::pair<uint64_t, uint64_t> usage() override;
  /* 20 */ std::string root_object_id() override;
  /* 21 */ void finish_setup() override;
  /* 34 */ ConnectionResult check_connection() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;

  // The item a Dropbox metadata object describes. Raises nlohmann::json::exception when the
  // object is not one (no "name", members of another type).
  static RepoObject ro_from_json2(const nlohmann::json& metadata);
  // The account's current change-feed cursor, or the empty text when the service gives none.
  std::string getStartPageToken();

  // One request of an upload session: 1 when bytes remain, 0 when the service holds the whole
  // file, -1 on failure.
  int upload_chunk(DropboxUploadHandle& handle, const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel);
  // The finish request that commits the session's bytes under the handle's path.
  ConnectionResult commit_chunked_upload(const std::string& path, DropboxUploadHandle& handle);

  // The Dropbox path of an engine path: the remote root in front, "//" made "/", a trailing "/"
  // dropped (the account's top folder is the empty path) and lock-file names mapped.
  std::string dropbox_path(const std::string& engine_path) const;
  // The engine path of a Dropbox path below the remote root (lock-file names mapped back); empty
  // when the path lies outside the remote root.
  std::string engine_path(const std::string& dropbox_path) const;
  // The "Dropbox-API-Path-Root" value for a namespace id.
  static std::string path_root_header(const std::string& namespace_id);

  FilesDB* db = nullptr;  // not owned; the change feed finds parent folders in it
  std::string root_namespace_id;

 private:
  // The result of a reply that did not succeed. The service answers a path that does not exist
  // with 409 and an error summary "<argument>/not_found/...": that is a missing item (kind 4).
  static ConnectionResult failed_reply(const HTTPConnectionResponse& response);
  // The result carrying the item of a reply body that holds one metadata object; a failure when
  // the body is not one.
  static ConnectionResult item_reply(const std::string& body);
  // A call to the RPC host: `args` as the JSON body, or no body and no Content-Type when null.
  HTTPConnectionResponse rpc(const std::string& route, const nlohmann::json& args, bool path_root);
  // A request to the content host with `args` in "Dropbox-API-Arg" (none when null).
  HTTPConnectionRequest content_request(const std::string& route, const nlohmann::json& args) const;
  ConnectionResult upload_single(const std::string& path, const std::shared_ptr<CacheFD>& fd, uint64_t size,
                                 std::atomic<bool>* cancel);
  ConnectionResult upload_session(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                  std::atomic<bool>* cancel);
};

}  // namespace fm
