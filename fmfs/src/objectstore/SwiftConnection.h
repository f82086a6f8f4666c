// The backend of OpenStack Swift object storage: drive types "swift" (Keystone v2, or Swift v1
// when the authorization URL names version 1.0), "hubic" (OAuth 2, then the account's Swift
// credentials) and "cloudfiles" (Keystone with an API key).
//
// The root lists the account's containers as folders; below a container, object names are split
// at "/" into folders through delimiter listings. A folder is an object of content type
// "application/directory" or a name prefix that objects share. Objects are addressed by path
// under the storage URL that the authorization returns; items carry no ids.
//
// Listings are read page by page (the service cuts every answer at its listing limit). The
// service copies one object at a time, so the drive says it cannot rename folders: a folder is
// renamed only while the service holds nothing below it, by copying its marker; one that holds
// objects is refused as a conflict, and nothing moves.
//
// One name is looked up with a single listing limited to that name as prefix: the object of that
// name, or the folder it heads, without listing the rest of its folder.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class SwiftConnection : public HTTPConnection {
 public:
  SwiftConnection();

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
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;
  /* 43 */ bool can_lookup_item() override;
  /* 44 */ ConnectionResult lookup_item(const std::string& folder, const std::string& folder_id,
                                        const std::string& name, RepoObject& out, bool& found) override;

  // The containers (path "/" after the mount point).
  ConnectionResult listbuckets(const std::string& path, std::vector<RepoObject>& out);
  // The objects and folders of one folder (path with the mount point).
  ConnectionResult listfolder(const std::string& path, std::vector<RepoObject>& out);
  // One entry of a listing: a container ("count"), a delimiter folder ("subdir") or an object.
  // A missing member raises. An object name ending in "/" gives an empty name.
  static RepoObject ro_from_json(const nlohmann::json& entry);
  // One page of a JSON listing: its entries in reply order (empty names left in) and, in `last`,
  // the name to list on from; `names`, when given, gets each entry's whole name (object name or
  // subdir) in the same order. nullopt when the body is not an array of listing entries.
  static std::optional<std::vector<RepoObject>> parse_listing_page(const std::string& body, std::string& last,
                                                                   std::vector<std::string>* names = nullptr);
  // The storage URL followed by the escaped path.
  std::string full_uri_from_path(const std::string& path) const;

  // Most entries one search page asks for; 0 leaves it to the service's listing limit.
  int search_page_limit = 0;

 private:
  // GETs one page of a listing at `url` with `query`: its entries (empty names left in) and, in
  // `last`, the name to list on from. An empty page is the end of the listing; a failed request or
  // a reply that cannot be read is a failure.
  ConnectionResult fetch_listing_page(const std::string& url, const std::map<std::string, std::string>& query,
                                      std::vector<RepoObject>& page, std::string& last);
  // GETs every page of a listing at `url` (format json, the query given, "marker" moved to the
  // last name of each page until a page comes back empty) and appends the entries.
  ConnectionResult list_pages(const std::string& url, std::map<std::string, std::string> query,
                              std::vector<RepoObject>& out);
  // Moves the marker of the folder at `src` (drive paths) to `dst`, once the service is seen to
  // hold nothing below it.
  ConnectionResult rename_folder(const std::string& src, const std::string& dst);
  // Server-side copy of the object at `from` to `to` (paths with the mount point).
  HTTPConnectionResponse copy_object(const std::string& from, const std::string& to);
};

}  // namespace fm
