// The backend of OneDrive ("onedrive", through Microsoft Graph v1.0), OneDrive for Business
// ("onedrivebusiness", the SharePoint REST v2.0 interface of the user's personal site) and
// SharePoint ("sharepoint", document libraries of chosen sites through the same v2.0 interface),
// authorized with OAuth 2 bearer tokens from the refresh-token grant.
//
// Items are addressed by id. An id is either a plain id (an item of the connection's default
// drive, or one of "root", "sharedWithMe", "0", or a SharePoint site folder "site@<entry>") or an
// item identifier: the service's item id, "@" and the service's drive id. "root@<drive>" is the
// top folder of that drive. A request addresses an item as
//   <API base>/drives/<drive part>/items/<item part>
// with the default drive id when the id holds no "@".
//
// A SharePoint drive keeps its chosen sites in the option "region": entries "<site address>^<name>"
// joined by "|". Its top folder shows one folder per site (or, with no site chosen, the document
// libraries of the host's root site); a site folder shows that site's document libraries.
//
// Lock order: `open_mutex_` (held for the whole of `open`), then `auth_mutex` (HTTPConnection;
// root look-ups hold it across their requests, so concurrent callers wait for one resolution),
// then `ids_mutex_` (the default drive id and the root id, held only to read or write them).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class OneDriveConnection : public HTTPConnection {
 public:
  // Bytes of one upload-session chunk (a multiple of 320 KiB, as the service asks).
  static constexpr int64_t kChunkSize = 7864320;
  // Attempts of one chunk in a row before the upload fails.
  static constexpr int kChunkAttempts = 5;
  // Rows one search asks for.
  static constexpr int kSearchRowLimit = 20;
  static constexpr int64_t kCacheLimit = 10000000000LL;
  // The default drive id while it is not known yet, and after the SharePoint library look-up
  // failed for good.
  static constexpr char kUnknownDrive[] = "_";
  static constexpr char kFailedDrive[] = "failed";

  OneDriveConnection();

  /* 7 */ ConnectionResult searchBucket(const std::string& scope, const std::string& query,
                                        std::string& cursor, std::vector<RepoObject>& results) override;
  /* 10 */ bool is_list_changes_supported() override;
  /* 11 */ ConnectionResult list_changes(std::vector<RepoObject>& changes, std::string& cursor) override;
  /* 12 */ ConnectionResult listdir(const std::string& path, const std::string& id,
                                    std::vector<RepoObject>& entries) override;
  /* 15 */ ConnectionResult mkdir(const std::string& name, const std::string& parent_id, int mtime) override;
  /* 16 */ ConnectionResult upload(const std::string& path, const std::string& id, const std::string& parent_id,
                                   std::shared_ptr<CacheFD> cache_file, std::atomic<bool>* cancel) override;
  /* 17 */ ConnectionResult rename(const std::string& src_path, const std::string& id,
                                   const std::string& src_parent_id, const std::string& path,
                                   const std::string& parent_id, bool is_dir) override;
  /* 18 */ ConnectionResult unlink(const std::string& path, const std::string& id, bool is_dir) override;
  // (free bytes, total bytes); both unknown ((uint64_t)-1) when the quota cannot be read.
  /* 19 */ std::pair<uint64_t, uint64_t> usage() override;
  /* 20 */ std::string root_object_id() override;
  /* 21 */ void finish_setup() override;
  /* 29 */ int64_t cache_max_filesize() override;
  /* 30 */ int64_t cache_max_size() override;
  /* 31 */ bool valid_rename_name(const std::string& name) override;
  /* 32 */ std::string valid_upload_name(const std::string& name) override;
  /* 33 */ std::string valid_mkdir_name(const std::string& name) override;
  // One request that needs valid credentials: the user's drive, or the libraries of the
  // SharePoint host's root site.
  /* 34 */ ConnectionResult check_connection() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;

  // The text before the first "@" of an id; all of it when it holds none.
  static std::string extract_id(const std::string& id);
  // The content address of an item (offset and path are not used).
  std::string get_content_url(const std::string& id, int64_t offset, const std::string& path);

  // One item of a Graph or SharePoint listing (or the answer to a creation, rename or upload).
  // Throws nlohmann::json errors when a required member is missing.
  static RepoObject ro_from_json(const nlohmann::json& item);
  // One document library of a site, as a folder.
  RepoObject ro_from_drive_json(const nlohmann::json& drive);

  // The top folder of a SharePoint drive: one folder per chosen site, or the host root site's
  // libraries when none is chosen.
  ConnectionResult listdir_sharepoint(const std::string& path, std::vector<RepoObject>& entries);
  // The document libraries of the site named by a "site@<address>^<name>" id.
  ConnectionResult listdir_sharepoint_site(const std::string& path, const std::string& id,
                                           std::vector<RepoObject>& entries);

  const std::string& api_base() const { return api_base_; }
  std::string default_drive_id();

 private:
  struct UploadSession {
    std::string path;  // the item's path in the drive
    std::string upload_url;
    int64_t offset = 0;  // bytes the service has accepted
    int64_t mtime = 0;   // the cache file's modification time when the upload started
  };
  enum class ChunkOutcome { more, done, failed };

  struct ItemRef {
    std::string item;
    std::string drive;
  };
  // The item part and the drive part of an id (the default drive for a plain id).
  ItemRef split_id(const std::string& id);
  std::string item_url(const ItemRef& ref) const;
  // The parent id of a creation or upload: the root object id for the ids that stand for the
  // drive's top folder.
  std::string parent_or_root(const std::string& parent_id);

  ConnectionResult list_folder(const std::string& path, std::string id, std::vector<RepoObject>& entries);
  void resolve_onedrive_remote_path();
  void resolve_sharepoint_remote_path();
  // The id of the first folder named `name` among the first page of children at `url`; empty when
  // there is none or the request fails.
  std::string child_folder_id(const std::string& url, const std::string& name);
  void set_default_drive_if_unknown(const std::string& drive_id);
  std::vector<std::string> site_entries() const;

  int start_chunked_upload(const std::string& path, const std::string& id, const std::string& parent_id,
                           UploadSession& session);
  std::pair<ChunkOutcome, RepoObject> upload_chunk(UploadSession& session, const std::shared_ptr<CacheFD>& cache_file,
                                                   std::atomic<bool>* cancel);
  ConnectionResult upload_empty(const std::string& path, const std::string& parent_id,
                                const std::shared_ptr<CacheFD>& cache_file);
  // Ends a session the upload gives up on, so the service drops the bytes it holds.
  void abandon_session(const UploadSession& session);

  std::string api_base_;
  std::string default_drive_id_ = kUnknownDrive;
  std::mutex ids_mutex_;
  std::mutex open_mutex_;
};

}  // namespace fm
