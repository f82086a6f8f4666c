// The backend of Google Cloud Storage drives (drive type "gcloud"), over the service's JSON API
// with OAuth 2 bearer tokens.
//
// The drive's root lists the buckets of one project (the drive option "region" names it); below
// it the first path component is the bucket and the rest the object name, "/" separating
// folders. Folders are the prefixes of delimited listings, made as empty placeholder objects
// whose names end in "/". Items carry no ids: every operation addresses them by path.
//
// The service renames nothing in place (an object would have to be copied and deleted, a folder
// object by object), so the drive says it cannot rename and `rename` fails without a request.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class GCloudConnection : public HTTPConnection {
 public:
  GCloudConnection();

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
  /* 27 */ bool can_rename_dir() override;
  /* 28 */ bool can_rename() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;

  // An entry from an object or bucket resource (buckets are 0555 folders, objects whose names
  // end in "/" folder placeholders).
  static RepoObject ro_from_json(const nlohmann::json& resource);
  // A folder entry from a listing's prefix ("a/b/" gives "b").
  static RepoObject dir_from_json(const std::string& prefix);
  // One page of an object or bucket listing: items (the listed folder's own placeholder,
  // named `prefix`, left out), then folders from "prefixes"; `next` gets "nextPageToken" or
  // stays empty. nullopt when the body is not a listing.
  static std::optional<std::vector<RepoObject>> parse_listing_page(const std::string& body, const std::string& prefix,
                                                                   std::string& next);
  // The last component of a name, one trailing "/" dropped first.
  static std::string basename(const std::string& text);
  // The metadata part of an upload: "name", and "contentType" when the file name's extension
  // has a media type; compact, keys in ascending order.
  static std::string upload_metadata(const std::string& object);

  // The API base (".../storage/v1/b") and the upload base (".../upload/storage/v1/b").
  static std::string api_base();
  static std::string upload_base();
  // The URL of one object in the API ("/" of the name escaped as "%2F").
  static std::string object_url(const std::string& bucket, const std::string& object);
};

}  // namespace fm
