// The XML replies of S3 read into items, as plain functions of the reply text: the bucket list,
// one page of a folder listing or search, the versions of an object, and the replies of a
// multipart upload. Also the body that completes a multipart upload, and an object as the
// headers of a HEAD reply describe it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection/RepoObject.h"

namespace fm::s3 {

// Storage-class code of a listing entry (RepoObject::storage_class): STANDARD_IA 1,
// INTELLIGENT_TIERING 2, ONEZONE_IA 3, GLACIER 4, DEEP_ARCHIVE 5, any other class 0.
int32_t storage_class_code(const std::string& storage_class);
// The codes a search reports: GLACIER 1, DEEP_ARCHIVE 2, any other class 0.
int32_t search_storage_class_code(const std::string& storage_class);

// The folder `name` as a listing's common prefix shows it, with the time folders are given.
RepoObject folder_entry(const std::string& name, int32_t mtime);

// The object `name` as the headers of a HEAD reply describe it (its length, its time, its
// storage class); none when the length or the time is missing or cannot be read.
std::optional<RepoObject> object_from_head(const std::string& name, const std::map<std::string, std::string>& headers);

// How the entries of one listing page are named.
struct PageOptions {
  std::string prefix;          // the listed folder's key prefix ("dir/sub/"), or empty
  int32_t folder_mtime = 0;    // modification time of folders from common prefixes
  bool search = false;         // search codes for storage classes
  // Revisions mode: files become folders whose id is "!!!" + revisions_path + "/" + name.
  bool revisions = false;
  std::string revisions_path;
};

struct Page {
  bool parsed = false;              // the reply is a ListBucketResult
  std::vector<RepoObject> entries;  // files (and folder markers) in reply order, then folders
  std::vector<std::string> keys;    // full key of each Contents entry kept in `entries`, in order
  bool truncated = false;           // "IsTruncated" reads "true"
  std::string next_marker;          // NextMarker, else the last key (else the last prefix)
};

// One page of a ListBucketResult. The folder's own marker object (key equal to the prefix)
// and entries without a name are left out.
Page parse_list_page(const std::string& xml, const PageOptions& options);

// The buckets of a ListAllMyBucketsResult as folders; nullopt when the reply is not one.
std::optional<std::vector<RepoObject>> parse_bucket_list(const std::string& xml);

// The versions of the object `key` in a ListVersionsResult, each a file named
// "<name> - <version id>" whose id is the version id; versions of other keys that merely start
// with the same text are left out. nullopt when the reply is not a ListVersionsResult.
std::optional<std::vector<RepoObject>> parse_versions(const std::string& xml, const std::string& key);

// The UploadId of an InitiateMultipartUploadResult; empty when absent.
std::string parse_upload_id(const std::string& xml);

// One page of a ListMultipartUploadsResult.
struct Upload {
  std::string key, upload_id;
  int64_t initiated_ms = 0;  // "Initiated", milliseconds since 1970
};
struct UploadsPage {
  std::vector<Upload> uploads;
  bool truncated = false;  // "IsTruncated" reads "true"
  std::string next_key_marker, next_upload_id_marker;
};
// nullopt when the reply is not a ListMultipartUploadsResult.
std::optional<UploadsPage> parse_uploads_page(const std::string& xml);

// True when a reply body is an S3 <Error> document (a failure inside a success status).
bool is_error_document(const std::string& xml);

// The CompleteMultipartUpload body for the parts' ETags in part order (numbers from 1).
std::string complete_multipart_body(const std::vector<std::string>& etags);

}  // namespace fm::s3
