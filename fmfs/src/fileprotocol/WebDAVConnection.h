// The backend of WebDAV shares (drive type "webdav") and Nextcloud or ownCloud servers (drive type
// "nextcloud", whose remote path is the server's "/remote.php/dav/files/<user>/" folder).
//
// Items are addressed by their path below the drive root and carry no ids. Every request goes to
// the base URL (the host, "https://" unless it names a scheme, and the remote path) followed by
// the percent-encoded path, with HTTP Basic authentication. Listings are PROPFIND requests of
// depth 1; a Nextcloud server also answers name searches (SEARCH). One name is looked up with a
// PROPFIND of depth 0 on it (or on its collection form, where the server redirects there).
//
// Answers that are not a readable multistatus, and entries whose href does not lie in the folder
// asked for, are never taken for items: a listing that cannot be read fails.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class WebDAVConnection : public HTTPConnection {
 public:
  // The cache may keep files up to this size, and this much of the drive in all.
  static constexpr int64_t kCacheLimit = 10000000000LL;

  WebDAVConnection();

  /* 7 */ ConnectionResult searchBucket(const std::string& path, const std::string& query, std::string& cursor,
                                        std::vector<RepoObject>& out) override;
  /* 12 */ ConnectionResult listdir(const std::string& path, const std::string& id,
                                    std::vector<RepoObject>& out) override;
  /* 15 */ ConnectionResult mkdir(const std::string& name, const std::string& parent, int mtime) override;
  /* 16 */ ConnectionResult upload(const std::string& path, const std::string& id, const std::string& parent_id,
                                   std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
  /* 17 */ ConnectionResult rename(const std::string& src_path, const std::string& id,
                                   const std::string& src_parent_id, const std::string& dst_path,
                                   const std::string& dst_parent_id, bool is_dir) override;
  /* 18 */ ConnectionResult unlink(const std::string& path, const std::string& id, bool is_dir) override;
  /* 20 */ std::string root_object_id() override;
  /* 21 */ void finish_setup() override;
  /* 29 */ int64_t cache_max_filesize() override;
  /* 30 */ int64_t cache_max_size() override;
  // A PROPFIND of depth 0 on the drive's top folder: it needs the address, the credentials and
  // the folder to be right.
  /* 34 */ ConnectionResult check_connection() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;
  /* 43 */ bool can_lookup_item() override;
  /* 44 */ ConnectionResult lookup_item(const std::string& folder, const std::string& folder_id,
                                        const std::string& name, RepoObject& out, bool& found) override;

  // The URL of a path below the drive root.
  std::string full_uri_from_path(const std::string& path) const;
  // The URL of a folder, ending in "/": some servers take folder requests only in this form.
  std::string collection_url(const std::string& path) const;

 private:
  // A request to `url` with `method`, without a body and without a content type.
  static HTTPConnectionRequest bare_request(const std::string& method, const std::string& url);
  // PROPFIND of `url` with the given depth; the entries of a readable multistatus in `body`.
  ConnectionResult propfind(const std::string& url, const char* depth, std::string& body);
};

}  // namespace fm
