// The engine item JSON, item lookup and folder listing of the message server.
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "cache/FilesDB.h"
#include "cache/FilesDBInternal.h"
#include "connection/Connection.h"
#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "engine/BoldsyncInternal.h"
#include "engine/fmfs_lib.h"

namespace fm {

using namespace boldsync;

namespace {

constexpr int kGeneratedIdLength = 32;
// Mode of the root item and of a file listed on its own: octal 0550.
constexpr int kFixedPermissions = 360;

bool is_dot_entry(const RepoObject& item) { return item.name == "." || item.name == ".."; }

}  // namespace

bool Boldsync::is_root_identifier(const std::string& id) {
  return id == "0" || id == "root" || id == "NSFileProviderRootContainerItemIdentifier";
}

nlohmann::json Boldsync::listing_entry(const RepoObject& item) {
  nlohmann::json j = nlohmann::json::object();
  j["itemID"] = item.id;
  j["parentID"] = item.parent_id;
  j["name"] = item.name;
  j["size"] = item.size;
  j["mtime"] = static_cast<int64_t>(item.mtime);
  j["folder"] = item.isdir;
  j["glacier"] = item.storage_class;
  j["permissions"] = static_cast<uint64_t>(item.permissions);
  return j;
}

nlohmann::json Boldsync::jsonFromRO(const RepoObject& item) {
  nlohmann::json j = listing_entry(item);
  j["path"] = item.path;
  return j;
}

std::string Boldsync::dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Boldsync::itemForIdentifier(const std::string& identifier) {
  if (is_root_identifier(identifier)) {
    nlohmann::json root = nlohmann::json::object();
    root["itemID"] = "root";
    root["mtime"] = 0;
    root["folder"] = true;
    root["parentID"] = "NSFileProviderRootContainerItemIdentifier";
    root["size"] = 0;
    root["name"] = "ferrymount";
    root["permissions"] = kFixedPermissions;
    return dump(root);
  }
  auto [path, row] = filesDb->get_by_id(identifier, false, "REMOTE");
  if (path == "_") return "{}";
  return dump(jsonFromRO(row));
}

std::string Boldsync::itemNamed(const std::string& parent_id, const std::string& name) {
  if (!valid_item_name(name)) return "{}";
  if (!connection->can_lookup_item()) {
    // The service would list the whole folder for it, which the extension does better itself:
    // its listing is kept.
    return dump({{"error", "unsupported"}, {"message", "the drive looks names up by listing their folder"}});
  }
  std::string folder;  // the drive's top folder is empty text, as in hydrate_path
  std::string folder_id = "0";
  if (!is_root_identifier(parent_id)) {
    auto [path, row] = filesDb->get_by_id(parent_id, false, "FILES");
    if (path == "_" || row.isdir == 0) return "{}";
    if (row.path != "/") folder = row.path;
    if (!row.id.empty()) folder_id = row.id;
  }
  const std::string key = folder + "/" + name;
  RepoObject entry;
  bool found = false;
  const uint64_t ticket = filesDb->listing_ticket();
  const ConnectionResult result = connection->lookup_item(folder, folder_id, name, entry, found);
  // A file made here and not confirmed on the service yet is the item whatever the service says.
  auto pending = [&]() -> std::optional<RepoObject> {
    auto [known, local] = filesDb->get(key, "LOCAL");
    if (!known || local.deleted == 1 || !is_pending_upload(local)) return std::nullopt;
    if (local.path.empty()) local.path = key;
    return local;
  };
  if (!result.ok()) {
    if (auto local = pending()) return dump(jsonFromRO(*local));
    http_log("lookup of " + key + " failed: kind " + std::to_string(result.kind));
    return listing_failure(result);
  }
  if (!found || entry.deleted == 1) {
    if (auto local = pending()) return dump(jsonFromRO(*local));
    return "{}";
  }

  // Kept as hydrate_path keeps a listed entry.
  std::optional<RepoObject> local;
  switch (filesDb->keep_looked_up(key, folder_id, entry, static_cast<int64_t>(std::time(nullptr)),
                                  random_string(kGeneratedIdLength), ticket,
                                  [&] { return (local = pending()).has_value(); })) {
    case FilesDB::LookedUp::kept:
      break;
    case FilesDB::LookedUp::local_first:
      return dump(jsonFromRO(*local));
    case FilesDB::LookedUp::changed_here: {
      // The store's row, as the queue left it, is the answer.
      auto [known, row] = filesDb->get(key, "FILES");
      if (!known || row.deleted == 1) return "{}";
      if (row.path.empty()) row.path = key;
      return dump(jsonFromRO(row));
    }
  }
  entry.path = key;
  return dump(jsonFromRO(entry));
}

std::string Boldsync::enumerateItems(const std::string& identifier, int64_t msgid) {
  std::string folder = "/";
  if (!is_root_identifier(identifier)) {
    auto [path, row] = filesDb->get_by_id(identifier, false, "FILES");
    if (path == "_") {
      // An id the drive does not know names no folder: the top folder is no answer for it.
      system_log("enumerated no items - unknown identifier");
      return "{}";
    }
    if (row.isdir == 0) {
      nlohmann::json entry = listing_entry(row);
      entry["permissions"] = kFixedPermissions;
      return dump(nlohmann::json::array({entry}));
    }
    folder = row.path;
  }
  const std::string tail = "/:" + std::to_string(msgid) + ":" + connection->option("name");
  send_activity("listing:" + folder + tail);
  ConnectionResult failure;
  failure.kind = result_kind::success;
  auto [found, records] = hydrate_path(folder, &failure);
  send_activity("listing_complete:" + folder + tail);
  if (!failure.ok()) {
    // Unreachable, refused or unreadable: said so, never shown as an empty or cached folder.
    system_log("enumerated no items - the listing failed");
    return listing_failure(failure);
  }
  if (!found) {
    system_log("enumerated no items - folder not found");
    return "{}";
  }
  // The reply is written entry by entry: a large folder is not also held as one JSON value, and
  // the records go as soon as the text holds them.
  std::string reply = "[";
  std::size_t count = 0;
  for (RepoObject& record : records) {
    if (is_dot_entry(record)) continue;
    std::string entry = dump(listing_entry(record));
    record = {};
    if (count++ == 0) {
      // Room for entries a little longer than the first: a large folder's reply then grows once
      // or not at all, where doubling would hold it up to one and a half times at each step.
      reply.reserve(2 + records.size() * (entry.size() + 1 + entry.size() / 8));
    } else {
      reply += ',';
    }
    reply += entry;
  }
  records = {};
  reply += ']';
  system_log("enumerated " + std::to_string(count));
  return reply;
}

std::string Boldsync::listing_failure(const ConnectionResult& result) const {
  nlohmann::json reply = nlohmann::json::object();
  switch (result.kind) {
    case result_kind::transport: reply["error"] = "unreachable"; break;
    case result_kind::forbidden: reply["error"] = "unauthorized"; break;
    case result_kind::not_found: reply["error"] = "not_found"; break;
    default: reply["error"] = "failed"; break;
  }
  reply["message"] = connect_failure_reason(result, connection->option("host"));
  return dump(reply);
}

std::pair<bool, std::vector<RepoObject>> Boldsync::hydrate_path(std::string folder,
                                                                ConnectionResult* failed) {
  if (folder == "/") folder.clear();
  auto [folder_found, folder_row] = filesDb->get(folder, "FILES");
  std::string folder_id = "0";
  if (folder_found && !folder_row.id.empty() && !folder.empty()) folder_id = folder_row.id;

  // The children known before the service is asked: only these can be gone when the listing
  // does not show them. A child stored while the listing runs (an upload that finished meanwhile)
  // may be missing from an answer the service put together before it arrived.
  std::set<std::string> known_before;
  filesDb->visit_dir(folder + "/", "REMOTE",
                     [&](const RepoObject& child) { known_before.insert(folder + "/" + child.name); });
  std::vector<RepoObject> listing;
  system_log("starting connection listdir -  " + folder);
  ConnectionResult result = connection->listdir(folder, folder_id, listing);
  system_log("finished connection listdir -  " + folder);
  if (result.kind != result_kind::success) {
    http_log("listing of " + (folder.empty() ? std::string("/") : folder) + " failed: kind " +
             std::to_string(result.kind));
    if (failed != nullptr) {
      *failed = result;
      return {false, {}};
    }
    auto [any, stored] = filesDb->get_dir(folder + "/", "REMOTE");
    return {any, std::move(stored)};
  }
  system_log("found " + std::to_string(listing.size()) + " files");
  if (!folder_found && listing.empty()) return {false, {}};

  // The whole listing is one transaction. The store's lock order puts every table lock before
  // the database's own lock, which the transaction holds to its end.
  std::lock_guard files(filesDb->files_lock);
  std::lock_guard local(filesDb->local_lock);
  std::lock_guard remote(filesDb->remote_lock);
  FilesDB::Transaction transaction(*filesDb);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::set<std::string> listed;
  // What the store holds for this folder, read once: asking the store entry by entry reads the
  // whole folder again for every entry it does not know, which made a first listing quadratic.
  // Only what the listing needs of those rows is kept (the ids of REMOTE, the uploads of LOCAL not
  // yet confirmed): whole copies of a large folder's rows were most of a listing's memory.
  const std::string prefix = folder + "/";
  using Ids = std::pair<std::string, std::string>;  // id, parent id
  std::unordered_map<std::string, Ids> remote_ids;
  std::unordered_map<std::string, RepoObject> pending_local;
  filesDb->visit_dir(prefix, "REMOTE", [&](const RepoObject& child) {
    remote_ids.emplace(prefix + child.name, Ids{child.id, child.parent_id});
  });
  filesDb->visit_dir(prefix, "LOCAL", [&](const RepoObject& child) {
    if (is_pending_upload(child)) pending_local.emplace(prefix + child.name, child);
  });
  auto direct_child = [&](const std::string& key) {
    return key.size() > prefix.size() && key.starts_with(prefix) && key.find('/', prefix.size()) == std::string::npos;
  };
  auto stored_ids = [&](const std::string& key) -> std::optional<Ids> {
    if (!direct_child(key)) {
      auto [known, row] = filesDb->get(key, "REMOTE");
      if (!known) return std::nullopt;
      return Ids{row.id, row.parent_id};
    }
    const auto it = remote_ids.find(key);
    if (it == remote_ids.end()) return std::nullopt;
    return it->second;
  };
  auto pending_upload = [&](const std::string& key) -> std::optional<RepoObject> {
    if (!direct_child(key)) {
      auto [known, row] = filesDb->get(key, "LOCAL");
      if (!known || !is_pending_upload(row)) return std::nullopt;
      return row;
    }
    const auto it = pending_local.find(key);
    if (it == pending_local.end()) return std::nullopt;
    return it->second;
  };
  for (RepoObject& entry : listing) {
    entry.last_poll = now;
    std::string key = entry.path;
    if (folder.empty()) entry.parent_id = "0";
    if (key.empty()) key = folder + "/" + entry.name;
    if (entry.deleted == 1) {
      filesDb->erase(key, "REMOTE");
      continue;
    }
    if (const auto stored = stored_ids(key)) {
      entry.id = stored->first;
      if (stored->second != "0") entry.parent_id = stored->second;
    } else {
      if (entry.id.empty()) entry.id = random_string(kGeneratedIdLength);
      entry.parent_id = folder_id;
    }
    listed.insert(key);
    filesDb->put(key, entry, true, "REMOTE");
    remote_ids.insert_or_assign(key, Ids{entry.id, entry.parent_id});  // a name listed twice finds its first row
    if (auto local = pending_upload(key)) {
      // The service may hold a part of an upload that was cut off: the local file stays what
      // the item is until its upload is confirmed.
      entry = std::move(*local);
      continue;
    }
    filesDb->put(key, entry, true, "FILES");
    filesDb->put(key, entry, true, "LOCAL");
    if (is_pending_upload(entry)) {
      pending_local.insert_or_assign(key, entry);
    } else {
      pending_local.erase(key);
    }
  }

  // Children the listing no longer shows leave REMOTE (FILES keeps them until their deletion
  // is reported); those with local changes not yet sent stay.
  std::vector<std::string> gone;
  filesDb->visit_dir(folder + "/", "REMOTE", [&](const RepoObject& row) {
    std::string child = folder + "/" + row.name;
    if (!listed.count(child) && known_before.count(child) && row.dirty_time == 0 && child != "/") {
      gone.push_back(std::move(child));
    }
  });
  for (const std::string& child : gone) filesDb->erase(child, "REMOTE");
  return {true, std::move(listing)};
}

std::string Boldsync::enumerateChangesForObserverFromSyncAnchor(const std::string&,
                                                                const std::string& identifier) {
  std::string folder = "/";
  auto [path, row] = filesDb->get_by_id(identifier, false, "FILES");
  if (path != "_") folder = row.path;
  if (folder != "/" && !folder.ends_with("/")) folder += "/";
  auto [found, children] = filesDb->get_dir(folder, "REMOTE");
  if (!found) return "{}";
  nlohmann::json list = nlohmann::json::array();
  for (const RepoObject& child : children) {
    if (!is_dot_entry(child)) list.push_back(listing_entry(child));
  }
  http_log("enumerateChangesForObserverFromSyncAnchor: returning " + std::to_string(list.size()) +
           " items");
  return dump(list);
}

}  // namespace fm
