// The backend of Boldcellar drives (drive type "boldcellar"): the service's REST API (version 2)
// at the drive's own server (option "host", an https:// base URL), with OAuth 2 bearer tokens
// that the same server issues.
//
// Items are addressed by path. The drive's remote root (option "remotePath") is put in front of
// the path of every request, so the drive sees and changes only what lies below it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class BoldcellarConnection : public HTTPConnection {
 public:
  BoldcellarConnection();

  /* 8 */ bool is_listdirfull_supported() override;
  // The account's activity since `cursor` (empty: from the start), newest first; `cursor` becomes
  // the server's next cursor.
  /* 9 */ ConnectionResult listdirfull(std::vector<RepoObject>& out, std::string& cursor) override;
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
  // Takes the server from option "host" (refused unless it is an https:// URL), the token
  // endpoint on it and the remote root.
  /* 21 */ void finish_setup() override;
  /* 34 */ ConnectionResult check_connection() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;

  // An item from a server item. Throws (nlohmann::json exceptions, std::invalid_argument) when
  // "name" is missing or the id pair is unusable.
  static RepoObject ro_from_json(const nlohmann::json& item);

  // The path a request names for the engine's `path`: the remote root in front, runs of "/"
  // made one ("" and "/" are the drive's top).
  std::string item_path(const std::string& path) const;

  std::string host;

 private:
  // The listing of `path`; `status` is the reply's HTTP status.
  ConnectionResult list_folder(const std::string& path, std::vector<RepoObject>& out, int& status);

  // Why option "host" was refused; empty when it was taken.
  std::string host_problem_;
};

}  // namespace fm
