// The backend of Amazon S3 and the S3-compatible stores (drive types "s3", "wasabi", "e2").
//
// Items are addressed by path: the first component is the bucket, the rest the object key, and
// "/" lists the buckets. Requests are path-style and addressed with S3Request; the connection
// signs them with Signature V4 (AWS, Oracle Cloud and B2 endpoints) or V2 (every other store).
//
// Files are split by concern: S3Setup.cpp (set-up, credentials, fixed answers),
// S3Listing.cpp (buckets, folders, versions, search), S3Objects.cpp (folders, uploads with
// multipart, renames, deletions, downloads), S3BucketSettings.cpp (bucket creation, bucket
// settings, region lookup), S3ObjectSettings.cpp (object ACL, metadata, encryption, storage
// class, restores, shareable URLs, KMS lists).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"
#include "objectstore/S3Request.h"

namespace fm {

class S3Connection : public HTTPConnection {
 public:
  // Files up to kSingleUploadLimit bytes go up in one PUT; larger ones as a multipart upload in
  // parts of kPartSize bytes (the last part carries the rest), on record (Connection::upload_begun)
  // from its start to its end.
  static constexpr int64_t kSingleUploadLimit = 249999999;
  static constexpr int64_t kPartSize = 250000000;
  // Attempts of one part in a row before the upload gives up.
  static constexpr int kPartAttempts = 6;
  // Wait step while a part's bytes are not yet in a cache file that is still being written.
  static constexpr int kPartWaitMs = 50;

  // Parts of an upload sent while its file is written; the service takes no smaller part but
  // the last, and at most kMostParts of them.
  static constexpr int64_t kEarlyPartSize = 16LL * 1024 * 1024;
  static constexpr int32_t kMostParts = 10000;

  static constexpr int64_t kCacheMaxFilesize = 5000000000;
  static constexpr int64_t kCacheMaxSize = 9000000000;

  // The state of one multipart upload, owned by `upload` for the length of the call.
  struct S3UploadHandle {
    std::vector<std::string> etags;  // ETag of each part sent so far, in part order
    std::string upload_id;           // the service's id of the upload; empty before it starts
    int32_t part_number = 1;         // number of the next part
    int64_t offset = 0;              // bytes of the file sent in completed parts
  };

  S3Connection();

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
  /* 27 */ bool can_rename_dir() override;
  /* 29 */ int64_t cache_max_filesize() override;
  /* 30 */ int64_t cache_max_size() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;
  /* 36 */ int64_t part_upload_size() override;
  /* 37 */ int32_t part_upload_limit() override;
  /* 38 */ std::string begin_part_upload(const std::string& path) override;
  /* 39 */ ConnectionResult send_part(const std::string& path, const std::string& upload_id,
                                      int32_t number, const std::shared_ptr<CacheFD>& source,
                                      int64_t offset, int64_t length, std::string& tag,
                                      std::atomic<bool>* cancel) override;
  /* 40 */ ConnectionResult finish_part_upload(const std::string& path, const std::string& upload_id,
                                               const std::vector<std::string>& tags,
                                               int64_t size) override;
  /* 41 */ bool abort_part_upload(const std::string& path, const std::string& upload_id) override;
  /* 42 */ int64_t whole_upload_limit() override;
  /* 43 */ bool can_lookup_item() override;
  /* 44 */ ConnectionResult lookup_item(const std::string& folder, const std::string& folder_id,
                                        const std::string& name, RepoObject& out, bool& found) override;
  /* 45 */ ConnectionResult list_part_uploads(const std::string& path, std::vector<UnfinishedUpload>& out) override;

  // Fills access key, secret key and session token (a prompt for temporary credentials with
  // option "requireMFA" "true", else option "username" and the drive's password).
  void get_credentials();

  ConnectionResult listbuckets(const std::string& path, const std::string& id,
                               std::vector<RepoObject>& out);
  ConnectionResult listfolder(const std::string& path, const std::string& id,
                              std::vector<RepoObject>& out);
  ConnectionResult listRevisions(const std::string& path, std::vector<RepoObject>& out);
  // "success", or the message of the failed listing (the service's reply body).
  std::string test_connection();

  // Starts a multipart upload, on record (Connection::upload_starting, upload_begun): 0 and its
  // id in `handle`, or -1 (an upload that could not be put on record is dropped at once).
  int initiate_chunked_upload(const std::string& path, S3UploadHandle& handle);
  int upload_chunk(const std::string& path, S3UploadHandle& handle, std::shared_ptr<CacheFD> fd,
                   std::atomic<bool>* cancel);
  int commit_chunked_upload(const std::string& path, S3UploadHandle& handle);
  // Asks the service to drop an incomplete multipart upload and the parts it holds.
  int abort_chunked_upload(const std::string& path, const S3UploadHandle& handle);

  // --- Bucket administration (reply texts for the bucket settings views) ---
  // Set commands reply {"status":"success"} or their failure text; get commands reply the
  // service's document. `path` is "/bucket[...]" or the bare bucket name.
  std::string createBucket(const std::string& name, const std::string& region);
  std::string getBucketPolicy(const std::string& path);
  std::string setBucketPolicy(const std::string& path, const std::string& policy);
  std::string getBucketCORS(const std::string& path);
  std::string setBucketCORS(const std::string& path, const std::string& cors);
  std::string getBucketReplication(const std::string& path);
  std::string setBucketReplication(const std::string& path, const std::string& replication);
  std::string getBucketLifecycle(const std::string& path);
  std::string setBucketLifecycle(const std::string& path, const std::string& lifecycle);
  std::string getBucketVersioning(const std::string& path);
  std::string setBucketVersioning(const std::string& path, bool enable);
  std::string getBucketAcceleration(const std::string& path);
  std::string setBucketAcceleration(const std::string& path, bool enable);
  std::string getBucketEncryption(const std::string& path);
  std::string setBucketEncryption(const std::string& path, const std::string& encryption_type,
                                  const std::string& key_id);
  std::string getBucketLogging(const std::string& path);
  // The region of the path's bucket (of the mount point's bucket on drives rooted inside a
  // bucket), or "error". Answers from the process's region map once it is known.
  std::string getBucketLocation(const std::string& path);

  // --- Object administration ---
  std::string getACL(const std::string& path);
  // The reply headers of a HEAD as a compact JSON object of strings, or "error".
  std::string getObjectMetadata(const std::string& path);
  // "initiated", or the service's error body.
  std::string initiate_glacier_restore(const std::string& path, const std::string& tier,
                                       const std::string& days);
  std::string setObjectEncryption(const std::string& path, const std::string& encryption_type,
                                  const std::string& key_id);
  std::string setObjectStorageClass(const std::string& path, const std::string& storage_class);
  // A pre-signed GET URL valid for `expiration` seconds; "0" gives the object's plain URL.
  std::string signURL(const std::string& path, const std::string& expiration);
  std::string listKMS(const std::string& path);
  std::string listKMSKeys(const std::string& path);

  std::string endpoint;  // base URL with scheme and trailing "/"
  int64_t creation_time = 0;
  // The size above which a file goes up as a multipart upload, and the size of its parts
  // (tests lower them).
  int64_t single_upload_limit = kSingleUploadLimit;
  int64_t multipart_part_size = kPartSize;

 private:
  // The common shape of an object request: URL of the path's bucket and key, and the bucket's
  // region header outside us-east-1.
  HTTPConnectionRequest object_request(const S3Request& address) const;
  // After a failed reply naming the bucket's region: true when the region was new, so the
  // operation may run once more at the bucket's own endpoint. A reply without the header, or
  // naming the region just used, gives false.
  static bool learn_region_from(const S3Request& address, const HTTPConnectionResponse& response);
  // The buckets; a failure gives the status's kind and the reply as message when as_folder.
  ConnectionResult list_service_root(std::vector<RepoObject>& out, bool as_folder);
  // One page of the bucket's keys as `query` asks for them (prefix, delimiter, marker, max-keys),
  // at the bucket's region; the credentials are asked for again after a refusal.
  HTTPConnectionResponse list_keys(const S3Request& address, std::map<std::string, std::string> query);
  ConnectionResult lookup_once(const std::string& folder, const std::string& folder_id, const std::string& name,
                               RepoObject& out, bool& found, bool may_redirect);
  // The object `name` in `folder` as a HEAD request describes it (object); none when the
  // service holds no object of that name; other for any other answer (a refusal, another
  // region, headers that cannot be read).
  enum class HeadAnswer { object, none, other };
  HeadAnswer head_item(const std::string& folder, const std::string& name, RepoObject& out);
  // Whether keys lie below "name/" in `folder` (asks for one): the folder `name` as a listing
  // shows it.
  ConnectionResult lookup_folder(const std::string& folder, const std::string& name, RepoObject& out, bool& found);
  ConnectionResult listfolder_once(const std::string& path, const std::string& id,
                                   std::vector<RepoObject>& out, bool may_redirect);
  ConnectionResult search_once(const std::string& path, const std::string& query,
                               std::string& cursor, std::vector<RepoObject>& out, bool may_redirect);
  ConnectionResult mkdir_once(const std::string& name, const std::string& parent, int mtime,
                              bool may_redirect);
  ConnectionResult rename_once(const std::string& src_path, const std::string& id,
                               const std::string& src_parent_id, const std::string& dst_path,
                               const std::string& dst_parent_id, bool is_dir, bool may_redirect);
  ConnectionResult unlink_once(const std::string& path, const std::string& id, bool is_dir,
                               bool may_redirect);
  ConnectionResult upload_single(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                 std::atomic<bool>* cancel);
  // What a write of the path's object asks for so that it keeps the settings of the object it
  // replaces: a PUT or a new multipart upload takes none of them from that object (storage
  // class, encryption and its key, user metadata, content type and the other content headers)
  // and would store the new bytes with the service's defaults. Empty for a key that holds no
  // object yet (a new file keeps the drive's defaults).
  struct ReplacedSettings {
    std::string content_type;                    // empty: the type the upload's name gives
    std::map<std::string, std::string> headers;  // by name as the service named them
    void apply_to(HTTPConnectionRequest& request) const;
    // A copy takes the user metadata and content type of its source by itself, but not its
    // storage class or encryption: those are asked for.
    void apply_to_copy(HTTPConnectionRequest& request) const;
  };
  // The settings of the object at `path` as a HEAD reads them; a HEAD that fails for another
  // reason than "no such object" gives nothing and its status, and the write must not go ahead
  // (it would drop them unseen).
  std::optional<ReplacedSettings> replaced_settings(const std::string& path, int& status);
  // One settings request of the common shape: the URL of `target` (the path, or its bucket
  // when `bucket_only`), the bucket's region header, one empty sub-resource parameter; `fill`
  // adds method, body and headers. A 301 naming a new region runs it once more at the bucket's
  // own endpoint. A path without a bucket is refused with status 400 without a request.
  HTTPConnectionResponse settings_request(const std::string& path, bool bucket_only,
                                          const std::string& subresource,
                                          const std::function<void(HTTPConnectionRequest&)>& fill);
  // False for the refusal of a path without a bucket, which never reached the service (every
  // reply of a service carries headers): reloading the credentials would not help it.
  static bool sent(const HTTPConnectionResponse& response);
  std::string kms_list(const std::string& path, const std::string& target);
  // The object's storage class and encryption as its HEAD names them (empty where it names none);
  // nothing when the object cannot be read.
  struct KeptSettings {
    std::string storage_class, encryption, key_id;
  };
  std::optional<KeptSettings> kept_settings(const std::string& path);
  ConnectionResult upload_multipart(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                    std::atomic<bool>* cancel);
};

namespace s3 {
// The parent path of a drive path: the text before its last "/" ("/" when that is the first
// character; the whole text when there is none).
std::string parent_path(const std::string& path);
// The content type of an upload: the media type of the text from the path's last "." on, or
// "application/octet-stream".
std::string upload_content_type(const std::string& path);
}  // namespace s3

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string encode_base64(const unsigned char* bytes, size_t length);

}  // namespace fm
