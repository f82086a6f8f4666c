// The backend of Google Drive drives (drive type "gdrive"), over the Drive REST API v3 with
// OAuth 2 bearer tokens.
//
// Items are addressed by their Drive file ids; the engine hands every operation the item's path
// below the drive's top as well. The top of a drive without a remote path is My Drive's own top
// folder, listed with two virtual folders: "Shared with Me" (items others shared with the
// account) and "Shared Drives" (one folder per shared drive). A native Google document has no
// content to download: it lists as a small property-list file that links to its web page, with
// a name suffix that tells the document kind. Below the hidden "/.ferrymount" folder every file
// lists as a folder of its stored revisions.
//
// Lock order: `mutex` before the connection's authorization lock and before the store's table
// locks; `listdir` never holds `mutex` itself (it calls `root_object_id`, which takes it).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class FilesDB;

class GDriveConnection : public HTTPConnection {
 public:
  // Ids the engine and the virtual folders use.
  static constexpr char kRootAlias[] = "root";
  static constexpr char kSharedWithMeId[] = "sharedWithMe";
  static constexpr char kSharedDrivesId[] = "teamDrives";
  static constexpr char kEngineTopId[] = "0";
  static constexpr char kFileProviderRootId[] = "NSFileProviderRootContainerItemIdentifier";
  static constexpr char kRevisionFolderPrefix[] = "!!!";
  static constexpr char kSharedDrivesPath[] = "/Shared Drives";
  static constexpr char kSharedWithMeName[] = "Shared with Me";
  static constexpr char kSharedDrivesName[] = "Shared Drives";
  static constexpr char kRevisionsViewPath[] = "/.ferrymount";
  static constexpr char kFolderType[] = "application/vnd.google-apps.folder";
  // Name suffixes of the link files that stand for native documents. The middle letters are
  // Cyrillic (U+0435 twice, U+0456, U+043E), so no name a user types by hand ends with them.
  static constexpr char kSheetSuffix[] = ".gSh\xD0\xB5\xD0\xB5t";
  static constexpr char kSlidesSuffix[] = ".gSl\xD1\x96" "des";
  static constexpr char kDocSuffix[] = ".gD\xD0\xBE" "c";
  // The quota of an account without a limit.
  static constexpr uint64_t kUnlimitedQuota = 100000000000000ULL;

  explicit GDriveConnection(FilesDB* db);

  /* 7 */ ConnectionResult searchBucket(const std::string& path, const std::string& query,
                                        std::string& cursor, std::vector<RepoObject>& out) override;
  /* 9 */ ConnectionResult listdirfull(std::vector<RepoObject>& out, std::string& cursor) override;
  /* 10 */ bool is_list_changes_supported() override;
  /* 11 */ ConnectionResult list_changes(std::vector<RepoObject>& out, std::string& token) override;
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
  /* 19 */ std::pair<uint64_t, uint64_t> usage() override;
  /* 20 */ std::string root_object_id() override;
  /* 21 */ void finish_setup() override;
  /* 24 */ std::string pathForID(const std::string& id) override;
  // One request about the account: it needs a valid token and says nothing about folders, so
  // it also proves a drive whose top is the list of shared drives.
  /* 34 */ ConnectionResult check_connection() override;
  std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                           int64_t offset) override;

  // A Drive file resource as an entry. Throws (nlohmann::json errors) when "name", "mimeType"
  // or "id" is missing or not text; callers turn that into a failed result.
  static RepoObject ro_from_json(const nlohmann::json& file);
  // The link file that stands for a native document: a property list holding its web address.
  static std::string placeholder_text(const std::string& web_view_link);
  // "/A/B" gives "A"; "" and "/" give "".
  static std::string teamDriveFromPath(const std::string& path);
  // A text as a single-quoted value of the service's query language ("\" and "'" escaped).
  static std::string query_literal(const std::string& text);
  // The name a revision lists under: "Report - 2024-01-31T10-20-30.000Z.txt".
  static std::string revision_name(const std::string& original_filename, const std::string& modified);
  // The name sent to the service for a local name: a link-file suffix dropped.
  static std::string service_name(const std::string& local_name);

  ConnectionResult listTeamDrives(std::vector<RepoObject>& out);
  ConnectionResult listRevisions(const std::string& file_id, std::vector<RepoObject>& out);
  std::string getStartPageToken();

  // The API base ("https://host/drive/v3") and the upload base ("https://host/upload/drive/v3").
  static std::string api_base();
  static std::string upload_base();
  // The address of one file below a base; the id is escaped, so it names one path segment.
  static std::string file_url(const std::string& base, const std::string& id);

  FilesDB* db = nullptr;
  std::recursive_mutex mutex;
  std::string root_folder_id = kRootAlias;

 private:
  // The parent id to send for a folder id the engine knows: its id of the drive's top becomes
  // the folder the drive shows.
  std::string service_parent(const std::string& parent_id);
  // Entries of one listing or search reply merged into `by_name`: a name already present is
  // replaced only by a strictly newer entry. False when the reply is not a listing.
  static bool merge_files(const nlohmann::json& reply, std::map<std::string, RepoObject>& by_name,
                          const std::function<void(RepoObject&)>& adjust);
  ConnectionResult send_upload(const std::string& url, const std::string& method,
                               const std::string& path, const std::string& metadata,
                               const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel,
                               HTTPConnectionResponse& response);
};

}  // namespace fm
