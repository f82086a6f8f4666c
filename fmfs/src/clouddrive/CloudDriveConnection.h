// The backend of Amazon Cloud Drive accounts (drive type "clouddrive"): the service's "nodes"
// API with OAuth 2 bearer tokens from Login with Amazon.
//
// Items are nodes addressed by id. Each account has two base URLs that the service names at run
// time (metadata and contents); they are looked up once and every request is built on them.
// The engine names the drive's top folder "0"; requests use the account's root node id for it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

// A file name as the "filename" parameter of a multipart/form-data part: the double quote,
// carriage return and line feed percent-encoded, so a name can neither end the parameter nor
// start a header or part of its own.
std::string form_data_filename(const std::string& name);

class CloudDriveConnection : public HTTPConnection {
 public:
  CloudDriveConnection();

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
  // The connect step: the quota request, which needs the endpoints and a valid token.
  /* 34 */ ConnectionResult check_connection() override;
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;

  // Looks up the account's metadata and content URLs unless they are known. Answers the status
  // of the lookup (200 when nothing had to be asked); a reply without both URLs stores nothing
  // and answers 0.
  int ensure_metadata_endpoint();

  // An item from a node. Throws (nlohmann::json exceptions, std::invalid_argument) when "name",
  // "kind", "modifiedDate" or "id" is missing or not a text.
  static RepoObject ro_from_json(const nlohmann::json& node);

  // The multipart form around an upload's bytes, for a file `name` in folder `parent_id` last
  // changed at `mtime`: the preamble (metadata part and the content part's headers) and the
  // trailer. Throws when the name is not valid UTF-8.
  static std::pair<std::string, std::string> upload_form(const std::string& name,
                                                         const std::string& parent_id,
                                                         int64_t mtime);

  // Attempts at one listing page before the listing fails with the last status.
  static constexpr int kPageAttempts = 3;
  // The property namespace in which uploads record the file's own modification time.
  static constexpr char kPropertyNamespace[] = "Ferrymount-QM7RK2VNX9PLD";

  std::string metadata_endpoint();
  std::string content_endpoint();

 private:
  // The folder id a request uses: the account's root node for the engine's top ("0") or none.
  std::string folder_id(const std::string& id);

  std::mutex endpoint_mutex_;  // guards the three fields below
  std::string metadata_endpoint_;
  std::string content_endpoint_;
  std::string root_node_id_;
};

}  // namespace fm
