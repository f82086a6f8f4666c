// The backend of Box drives (drive type "box"), over the Box API 2.0 with OAuth 2 bearer tokens
// obtained with the refresh-token grant.
//
// Items are addressed by their Box ids; every account's top folder is "0". Two hosts serve the
// drive: the API host for listings, search, folders, moves, deletions, the quota and the
// content address of a file, and the upload host for new files and new versions. Both, and the
// OAuth client, come from the settings ("service.box.*", "oauth.box.*").
//
// The parent ids "0" and "NSFileProviderRootContainerItemIdentifier" stand for the drive's top
// folder, which a remote path may have moved below the account's top: they are sent as
// `root_id`.
//
// A reply that cannot be read as the service's JSON never becomes an empty listing or a
// success: the operation fails (kind 0) and says why in the log.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class BoxConnection : public HTTPConnection {
 public:
  BoxConnection();

  // Entries asked for per listing page (the service's largest page).
  static constexpr int kPageSize = 1000;
  // The fields a listing asks for: exactly what `ro_from_json` reads.
  static constexpr char kListingFields[] = "size,modified_at,name,permissions,id,type,content_modified_at";
  // The File Provider's name for the drive's top folder.
  static constexpr char kProviderRootId[] = "NSFileProviderRootContainerItemIdentifier";

  /* 7 */ ConnectionResult searchBucket(const std::string& path, const std::string& query,
                                        std::string& cursor, std::vector<RepoObject>& out) override;
  /* 10 */ bool is_list_changes_supported() override;
  /* 11 */ ConnectionResult list_changes(std::vector<RepoObject>& out, std::string& token) override;
  /* 12 */ ConnectionResult listdir(const std::string& path, const std::string& id,
                                    std::vector<RepoObject>& out) override;
  /* 15 */ ConnectionResult mkdir(const std::string& name, const std::string& parent, int mtime) override;
  /* 16 */ ConnectionResult upload(const std::string& path, const std::string& id,
                                   const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                   std::atomic<bool>* cancel) override;
  /* 17 */ ConnectionResult rename(const std::string& src_path, const std::string& id,
                                   const std::string& src_parent_id, const std::string& dst_path,
                                   const std::string& dst_parent_id, bool is_dir) override;
  /* 18 */ ConnectionResult unlink(const std::string& path, const std::string& id, bool is_dir) override;
  /* 19 */ std::pair<uint64_t, uint64_t> usage() override;
  /* 21 */ void finish_setup() override;
  // The connect step: the account request (it needs a valid token and nothing else), and the
  // drive's remote folder, when it has one, must have been found.
  /* 34 */ ConnectionResult check_connection() override;
  // The file's content address on the API host; the request engine follows the service's
  // redirect to the download host (without the bearer token, which belongs to the API host)
  // and streams the bytes from `offset` on.
  std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                           int64_t offset) override;

  // An item object of the API as an entry. Throws the JSON reader's error when "name", "type",
  // "id" or "modified_at" is missing or not a string.
  static RepoObject ro_from_json(const nlohmann::json& item);
  // The parent id as the service knows it: the drive's top for "0" and the File Provider's root.
  std::string service_parent(const std::string& parent_id);
  // The attributes part of an upload: compact JSON, keys in byte order.
  static std::string upload_attributes(const std::string& name, const std::string& parent_id, int64_t mtime);
  // A file name as the multipart header's quoted "filename" parameter carries it: '"', CR and
  // LF percent-encoded, so a name cannot end the parameter or the header (the attributes part
  // carries the real name).
  static std::string multipart_filename(const std::string& name);

  static std::string api_base();
  static std::string upload_base();
};

}  // namespace fm
