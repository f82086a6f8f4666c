// The backend of the drive type "ftp": plain FTP, FTP over implicit TLS ("authMethods"
// "ENC_REQ", scheme ftps) and FTP with TLS required on the control connection ("ENC_WANT").
// Every command goes through the HTTP layer's FTP mode (libcurl); libcurl logs in with the
// drive's user name and password whenever it opens a control connection.
//
// Items are named by their path below the drive root, beginning with "/"; ids are ignored.
// The drive root is the base URL: host, port and remote path. libcurl enters a URL's folders one
// by one from the login folder, so listings, uploads and reads reach an item through the URL of
// its path, and the other commands (MKD, RNFR/RNTO, DELE, RMD) are sent after entering the
// drive root, with the item's path relative to it: both ways name the same item, also when the
// login folder is not the server's root.
//
// Folders are listed with MLSD; a server that cannot (its MLSD transfer fails while "LIST -a"
// works) is listed with "LIST -a" for the life of the connection, read by ftpparse1.
//
// Lock order: `ftp_mutex`, then the HTTP layer's locks. Reads (`open`, `download`) take only the
// open-download map's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {

class FTPConnection : public HTTPConnection {
 public:
  FTPConnection();

  static constexpr char kMlsd[] = "MLSD";
  static constexpr char kListAll[] = "LIST -a";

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
  /* 34 */ std::shared_ptr<HTTPDownloadHandle> open(const std::string& path, const std::string& id,
                                                    int64_t offset) override;

  // The URL of a drive path: the base URL for "/", else the base URL and the escaped path.
  std::string full_uri_from_path(const std::string& path) const;
  // The command that lists folders now ("MLSD" or "LIST -a").
  std::string list_command();

  // The entries of an MLSD answer. A line's name is everything after the first blank that
  // follows its facts; entries whose type is neither "dir" nor "file" are left out, and so are
  // lines without facts. `readable` (when given) is false when the answer has lines but none of
  // them is an MLSD line: such an answer is not an empty folder.
  static std::vector<RepoObject> parse_mlsd(const std::string& body, bool* readable = nullptr);
  // The entries of a LIST answer, years guessed against `now`; lines of no known shape are
  // left out.
  static std::vector<RepoObject> parse_list(const std::string& body, int64_t now);
  // The result of a failed FTP request: the login refused, the server unreachable, its
  // certificate refused, the item missing, or the command refused.
  ConnectionResult failure(const HTTPConnectionResponse& response) const;

 private:
  // An FTP request for `url`, with the drive's TLS level.
  HTTPConnectionRequest ftp_request(const std::string& url) const;
  // Sends commands (and nothing else) after entering the drive root; a success when the server
  // took them all.
  HTTPConnectionResponse send_commands(std::vector<std::string> commands);
  // Moves the uploaded file onto the target, also on servers that do not rename onto an
  // existing name.
  HTTPConnectionResponse replace_file(const std::string& from, const std::string& to);
  // A drive path as a command argument relative to the drive root ("/a/b" -> "a/b").
  static std::string command_path(const std::string& path);

  std::recursive_mutex ftp_mutex;
  std::string list_command_ = kMlsd;  // changed only under ftp_mutex
};

}  // namespace fm
