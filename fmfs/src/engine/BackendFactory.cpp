/*
 * Maps drive type names to makers that build a Connection, held in one process-wide registry that
 * is filled with the built-in backends on first use. register_backend adds or replaces an entry,
 * create_backend looks one up and builds it, and backend_types and unknown_type_message read the
 * sorted names. Each of them takes the registry's mutex, so they may be called from any thread in
 * any order.
 */
#include "engine/BackendFactory.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "clouddrive/BoldcellarConnection.h"
#include "clouddrive/BoxConnection.h"
#include "clouddrive/CloudDriveConnection.h"
#include "clouddrive/DropboxConnection.h"
#include "clouddrive/GDriveConnection.h"
#include "clouddrive/OneDriveConnection.h"
#include "fileprotocol/FTPConnection.h"
#include "fileprotocol/SSHConnection.h"
#include "fileprotocol/WebDAVConnection.h"
#include "objectstore/B2Connection.h"
#include "objectstore/GCloudConnection.h"
#include "objectstore/S3Connection.h"
#include "objectstore/SwiftConnection.h"

namespace fm {
namespace {

// A maker for a backend that is built without the store: the FilesDB pointer it is given is
// ignored.
template <typename T>
BackendMaker plain() {
  return [](FilesDB*) -> std::unique_ptr<Connection> { return std::make_unique<T>(); };
}

// A maker for a backend whose constructor takes the drive's store pointer, passed on as given.
template <typename T>
BackendMaker with_store() {
  return [](FilesDB* store) -> std::unique_ptr<Connection> { return std::make_unique<T>(store); };
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, BackendMaker> makers;
};

Registry& registry() {
  // Never destroyed: a drive may start while the process is ending.
  static Registry* r = [] {
    auto* made = new Registry;
    // The drive types and their backends. Types that share a backend class list it once per
    // type; a type without an entry fails its drive as unknown.
    for (const char* type : {"s3", "wasabi", "e2"}) made->makers[type] = plain<S3Connection>();
    for (const char* type : {"swift", "hubic", "cloudfiles"}) made->makers[type] = plain<SwiftConnection>();
    made->makers["gcloud"] = plain<GCloudConnection>();
    made->makers["b2"] = with_store<B2Connection>();
    made->makers["box"] = plain<BoxConnection>();
    made->makers["gdrive"] = with_store<GDriveConnection>();
    made->makers["dropbox"] = with_store<DropboxConnection>();
    for (const char* type : {"onedrive", "onedrivebusiness", "sharepoint"}) made->makers[type] = plain<OneDriveConnection>();
    for (const char* type : {"webdav", "nextcloud"}) made->makers[type] = plain<WebDAVConnection>();
    made->makers["ftp"] = plain<FTPConnection>();
    made->makers["clouddrive"] = plain<CloudDriveConnection>();
    made->makers["boldcellar"] = plain<BoldcellarConnection>();
    made->makers["sftp"] = plain<SSHConnection>();
    return made;
  }();
  return *r;
}

}  // namespace

// A later call for the same type replaces the earlier maker, including a built-in one.
void register_backend(const std::string& type, BackendMaker maker) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.makers[type] = std::move(maker);
}

// The maker is copied out under the lock and called after it is released, so a slow build does not
// hold up other lookups, and a maker that itself registers does not deadlock.
std::unique_ptr<Connection> create_backend(const std::string& type, FilesDB* store) {
  BackendMaker maker;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.makers.find(type);
    if (it == r.makers.end()) return nullptr;
    maker = it->second;
  }
  return maker(store);
}

std::vector<std::string> backend_types() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> types;
  for (const auto& entry : r.makers) types.push_back(entry.first);
  return types;  // the map keeps them sorted
}

// Example: "S3" is not a key, but it lowercases to the same text as "s3", so the message reads:
// The drive type "S3" is not known. Did you mean "s3"? The types are: b2, box, …
std::string unknown_type_message(const std::string& type) {
  const std::vector<std::string> types = backend_types();
  if (std::find(types.begin(), types.end(), type) != types.end()) return {};
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::string message = type.empty() ? std::string("The drive has no type.")
                                     : "The drive type \"" + type + "\" is not known.";
  // Every type that differs only in letter case adds its own hint, so several hints can appear; an
  // empty type gets none.
  for (const std::string& known : types) {
    if (!type.empty() && lower(known) == lower(type)) message += " Did you mean \"" + known + "\"?";
  }
  message += " The types are:";
  // The first name follows one space and the others a comma, giving " b2, box".
  for (size_t i = 0; i < types.size(); ++i) message += (i ? ", " : " ") + types[i];
  return message + ".";
}

}  // namespace fm
