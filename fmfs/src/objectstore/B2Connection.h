// The backend of Backblaze B2 drives (drive type "b2"), through B2's native API.
//
// Items are addressed by path: the first component is the bucket, the rest the B2 file name, and
// "/" lists the account's buckets. B2 has no folders: a folder is a common prefix of file names
// (listings ask for "/" as the delimiter) and a new folder is an empty marker file ".bzEmpty"
// inside it. Calls go to the "apiUrl" of the account authorization (kind 6), downloads to its
// "downloadUrl", file bodies to the upload URLs that B2 hands out with their own tokens; the
// account token reaches no other host.
//
// Files are split by concern: B2Setup.cpp (set-up, fixed answers, bucket ids, shared request
// helpers), B2Listing.cpp (buckets, folders, search), B2Objects.cpp (folders, single uploads,
// renames, deletions, downloads), B2LargeFile.cpp (files too large for one upload request).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class FilesDB;

class B2Connection : public HTTPConnection {
 public:
  // Files up to kSingleUploadLimit bytes go up with one upload request; larger ones as a B2
  // large file in parts of kPartSize bytes (B2's largest part; the last part carries the rest),
  // on record (Connection::upload_begun) from its start to its end.
  static constexpr int64_t kSingleUploadLimit = 9999999999;
  static constexpr int64_t kPartSize = 5000000000;
  // Wait step while a part's bytes are not yet in a cache file that is still being written.
  static constexpr int kPartWaitMs = 100;
  static constexpr int64_t kCacheMaxFilesize = 10000000000;
  static constexpr int64_t kCacheMaxSize = 10000000000;
  static constexpr int kMaxFileCount = 1000;  // names per listing page
  static constexpr char kFolderMarker[] = "/.bzEmpty";
  static constexpr char kUploadContentType[] = "b2/x-auto";
  static constexpr char kEmptySha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

  // The state of one large-file upload, owned by `upload` for the length of the call.
  struct B2UploadHandle {
    std::vector<std::string> etags;  // SHA-1 of each part sent so far, in part order
    std::string upload_id;           // B2's file id of the large file; empty before it starts
    int32_t part_number = 1;         // number of the next part
    int64_t offset = 0;              // bytes of the file sent in completed parts
    std::string part_url;            // where parts go, and the token that goes with it
    std::string part_token;
  };

  explicit B2Connection(FilesDB* db);

  /* 7 */ ConnectionResult searchBucket(const std::string& path, const std::string& query,
                                        std::string& cursor, std::vector<RepoObject>& out) override;
  /* 12 */ ConnectionResult listdir(const std::string& path, const std::string& id,
                                    std::vector<RepoObject>& out) override;
  /* 15 */ ConnectionResult mkdir(const std::string& name, const std::string& parent,
                                  int mtime) override;
  /* 16 */ ConnectionResult upload(const std::string& path, const std::string& id,
                                   const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                   std::atomic<bool>* cancel) override;
  /* 17 */ ConnectionResult rename(const std::string& src_path, const std::string& id,
                                   const std::string& src_parent_id, const std::string& dst_path,
                                   const std::string& dst_parent_id, bool is_dir) override;
  /* 18 */ ConnectionResult unlink(const std::string& path, const std::string& id,
                                   bool is_dir) override;
  /* 20 */ std::string root_object_id() override;
  /* 21 */ void finish_setup() override;
  /* 28 */ bool can_rename() override;
  /* 29 */ int64_t cache_max_filesize() override;
  /* 30 */ int64_t cache_max_size() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;
  // Cancels an unfinished large file (`upload_id` is its file id) that an earlier run left on
  // record.
  /* 41 */ bool abort_part_upload(const std::string& path, const std::string& upload_id) override;
  // The unfinished large files of exactly `path`.
  /* 45 */ ConnectionResult list_part_uploads(const std::string& path, std::vector<UnfinishedUpload>& out) override;

  ConnectionResult listbuckets(const std::string& path, std::vector<RepoObject>& out);
  ConnectionResult listfolder(const std::string& path, std::vector<RepoObject>& out);
  // A listing entry as an item; an entry of another shape gives an empty name.
  static RepoObject ro_from_json(const nlohmann::json& entry);
  // True when a reply of b2_list_file_names is a page of names ("files" an array).
  static bool is_names_page(const nlohmann::json& reply);
  static RepoObject ro_from_bucket(const nlohmann::json& entry);

  // Starts a large file, on record (Connection::upload_starting, upload_begun), and gets its part
  // URL: 0, or -1 (a large file that could not be put on record is cancelled at once).
  int initiate_chunked_upload(const std::string& path, B2UploadHandle& handle);
  int upload_chunk(const std::string& path, B2UploadHandle& handle, std::shared_ptr<CacheFD> fd,
                   std::atomic<bool>* cancel);
  int commit_chunked_upload(const std::string& path, B2UploadHandle& handle);
  // Drops an unfinished large file and the parts B2 holds for it.
  int cancel_chunked_upload(const B2UploadHandle& handle);

  // The bucket ids of every B2 drive of the process, by bucket name (bucket names are unique
  // across B2, so the lists of several accounts merge). Guarded by bucket_ids_mutex.
  static std::mutex bucket_ids_mutex;
  static std::map<std::string, std::string> bucket_ids;

  FilesDB* files_db = nullptr;  // not owned; outlives the connection
  // The size above which uploads go as a large file, and its part size (tests lower them).
  int64_t large_file_threshold = kSingleUploadLimit;
  int64_t part_size = kPartSize;

 private:
  // The URL of an API call ("/b2api/v1/...") under the account's "apiUrl" (or, for downloads,
  // "downloadUrl"), authorizing first; empty when the account could not be authorized.
  std::string api_url(const std::string& call, const char* base = "apiUrl");
  // The id of a bucket: the drive's stored bucket row (drives without a remote path), else the
  // process-wide map, read again from the service once on a miss. Empty when unknown.
  std::string bucket_id(const std::string& bucket);
  // A drive path with the mount point in front and "//" collapsed: "/bucket/name".
  std::string full_path(const std::string& path) const;
  // The B2 file name of a path that already carries the mount point ("//" collapsed).
  static std::string file_name_of(const std::string& prefixed_path);
  // POSTs a JSON body to an API call ("/b2api/..."); the parsed reply, or null when the call
  // failed or its reply is not a JSON object (the reply's status in *status; 401 when the
  // account could not be authorized).
  nlohmann::json call_api(const char* call, const nlohmann::json& body, int* status);
  // One page of b2_list_file_names; the reply, or null on failure (status in *status).
  nlohmann::json list_names(const std::string& bucket_id, const std::string& prefix,
                            const std::string& delimiter, const std::string& start, int count,
                            int* status);
  // Walks the pages of names under `prefix` from `next` on, giving every entry to `visit`, until
  // a page is the last or the service does not move on; `next` follows the pages. The first failed
  // page, or the first failure `visit` answers, ends the walk and is returned.
  ConnectionResult each_name(const std::string& bucket_id, const std::string& prefix,
                             const std::string& delimiter, std::string& next,
                             const std::function<ConnectionResult(const nlohmann::json& entry)>& visit);
  // The id of the newest version of a file name, or empty.
  std::string file_id_of(const std::string& bucket_id, const std::string& name);
  // Asks for an upload URL and sends one upload request; a refused upload URL (401, 503,
  // no answer) is replaced once, when the body can be sent again.
  // The response has status 0 when the bucket is unknown (nothing sent).
  HTTPConnectionResponse upload_file(const std::string& prefixed_path,
                                     const std::map<std::string, std::string>& headers,
                                     const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel);
  ConnectionResult upload_single(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                 std::atomic<bool>* cancel);
  ConnectionResult upload_large(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                std::atomic<bool>* cancel);
  // Server-side copy of one file version (as a large file of copied parts when it is too large
  // for one copy call); the new version's reply, or null.
  nlohmann::json copy_file(const std::string& source_id, const std::string& target_bucket_id,
                           const std::string& target_name, int* status);
  // The copy in parts; null when the file is small enough for one copy call.
  nlohmann::json copy_large_file(const std::string& source_id, const std::string& target_bucket_id,
                                 const std::string& target_name, int* status);
  ConnectionResult delete_version(const std::string& id, const std::string& name);
};

}  // namespace fm
