// Deletions in both directions: the items the service deleted ("enumerateDeletedJSON",
// "deletedItemIDs") and the deletion of an item on the service ("deleteItem").
#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "engine/Boldsync.h"
#include "engine/BoldsyncInternal.h"

namespace fm {

using namespace boldsync;

std::string Boldsync::deletedItemIDs(const std::string&) {
  std::vector<RepoObject> rows = filesDb->get_operations("remote_delete", kDeletedLimit, "desc");
  nlohmann::json ids = nlohmann::json::array();
  for (const RepoObject& row : rows) {
    // The root's row (id "0") is never a deletion.
    if (row.id.empty() || row.id == "0") continue;
    ids.push_back(row.id);
    filesDb->erase(row.path, "LOCAL");
    filesDb->erase(row.path, "FILES");
  }
  const std::string answer = dump(ids);
  system_log("enumeratedDeleted " + std::to_string(rows.size()));
  system_log_debug("enumeratedDeleted " + answer);
  return answer;
}

std::string Boldsync::enumerateDeletedItems(const std::string& identifier) {
  return deletedItemIDs(identifier);
}

bool Boldsync::folder_is_empty(const RepoObject& folder) {
  std::vector<RepoObject> entries;
  ConnectionResult listed = connection->listdir(folder.path, folder.id, entries);
  if (listed.kind != result_kind::success) {
    http_log("Delete: the contents of " + folder.path + " cannot be listed: " + listed.message);
    return false;
  }
  for (const RepoObject& entry : entries) {
    if (!entry.name.empty() && entry.name != "." && entry.name != ".." && entry.deleted == 0) {
      return false;
    }
  }
  return true;
}

int Boldsync::deleteItem(const std::string& identifier, bool recursive) {
  // The drive's root is never deleted: on a drive of one bucket that would delete every object
  // and then the bucket.
  if (identifier.empty() || is_root_identifier(identifier)) {
    http_log("Delete of the drive's root refused");
    return kDeleteRefused;
  }
  auto [path, row] = filesDb->get_by_id(identifier, false, "FILES");
  if (path == "_") return kDeleteNotFound;
  if (path.empty() || path == "/" || row.path.empty() || row.path == "/") {
    http_log("Delete of the drive's root refused");
    return kDeleteRefused;
  }
  const std::string P = row.path;
  const std::string type = connection->option("type");
  int outcome = 0;

  // Without "recursive" only an empty folder goes; one whose contents cannot be listed stays.
  if (row.isdir != 0 && !recursive && !folder_is_empty(row)) {
    http_log("Delete of " + P + " refused: the folder is not empty");
    return kDeleteRefused;
  }

  // Stores that keep a folder's contents as objects of their own delete those first.
  const bool contents = type_is(type, {"s3", "nextcloud"}) ||
                        (!connection->id_addressed &&
                         !type_is(type, {"dropbox", "ftp", "sftp", "webdav", "gcloud"}));
  if (contents) {
    std::string cursor;
    for (int page = 0; page < kDeletePageLimit; ++page) {
      std::vector<RepoObject> found;
      ConnectionResult listed = connection->searchBucket(P, "", cursor, found);
      for (const RepoObject& record : found) {
        std::string child = record.path.starts_with("/") ? record.path : "/" + record.path;
        // Only what lies under the item: a search that ignores the path must not widen the
        // deletion.
        if (child != P && !child.starts_with(P + "/")) continue;
        http_log("Delete: " + record.path);
        ConnectionResult r = connection->unlink(child, record.id, false);
        if (child.size() > 1 && child.ends_with("/")) child.pop_back();
        if (r.kind == result_kind::success || r.kind == result_kind::not_found) {
          filesDb->erase(child, "REMOTE");
          filesDb->erase(child, "FILES");
          filesDb->erase(child, "LOCAL");
        } else {
          outcome = kDeleteRefused;
        }
      }
      // A failed page ends the search: asking again would fail the same way (and backends
      // without a search fail every time). The item's own deletion then tells the outcome.
      if (listed.kind != result_kind::success) {
        http_log("Delete: the contents of " + P + " cannot be searched: " + listed.message);
        break;
      }
      if (cursor == "done") break;
      http_log("d");
    }
  }

  ConnectionResult r = connection->unlink(P, row.id, row.isdir != 0);
  if (r.kind == result_kind::success || r.kind == result_kind::not_found) {
    filesDb->erase(P, "LOCAL");
    filesDb->erase(P, "REMOTE");
    filesDb->erase(P, "FILES");
  } else {
    http_log("Delete of " + P + " refused: " + r.message);
    outcome = kDeleteRefused;
  }
  return outcome;
}

}  // namespace fm
