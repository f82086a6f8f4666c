// The text side of the WebDAV backend as plain functions: drive URLs, the multistatus answers of
// PROPFIND and SEARCH, HTTP dates and the search request body. Nothing here sends a request.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "connection/RepoObject.h"
#include "connection/utils.h"

namespace fm::webdav {

// One "response" element of a multistatus answer, with the properties of its successful
// propstat elements.
struct DavResponse {
  std::string href;                   // the href as the server sent it (empty when absent)
  bool is_collection = false;         // its resource type names a type (a collection)
  std::optional<std::string> length;  // getcontentlength
  std::optional<std::string> modified;  // getlastmodified
};

// Parses a multistatus body. Elements are matched by namespace URI ("DAV:"), whatever prefix
// (or default namespace) the server bound it to. False, with `error` set, when the body is not
// well-formed XML or its document element is not a DAV multistatus: such a body is no listing.
bool parse_multistatus(const std::string& body, std::vector<DavResponse>& out, std::string& error);

// The members of the folder at `folder_url` in a depth-1 answer, in document order: entries
// whose href, decoded once, is a direct child of the folder's own path (full URLs and absolute
// paths alike). The folder itself and entries anywhere else are left out. Name: the decoded last
// segment; a folder when its resource type names a type; size "getcontentlength" (else 0); time
// "getlastmodified" (else `listed_at`); permissions 0755.
std::vector<RepoObject> folder_members(const std::string& folder_url, const std::vector<DavResponse>& entries,
                                       int32_t listed_at);

// The hits of a search below the drive whose base URL is `base`: entries below the drive root,
// as listed items whose id is their path below the root (decoded, beginning with "/") and whose
// path is the href as the server sent it. The root itself and entries outside it are left out.
std::vector<RepoObject> search_hits(const std::string& base, const std::vector<DavResponse>& entries,
                                    int32_t listed_at);

// The value of a decimal text from its leading digits; 0 when it has none.
int64_t leading_number(const std::string& text);

// The path of an href (a full URL or an absolute path), without query or fragment and
// percent-decoded once.
std::string href_path(const std::string& href);

// The drive's base URL: the host ("https://" put in front when it names no scheme) followed by
// the remote path as it stands, less one final "/".
std::string base_url(const std::string& host, const std::string& remote_path);

// The URL of a path below the drive root: the base URL followed by the percent-encoded path,
// with doubled "/" after the scheme's "://" made single. "" and "/" give the base URL.
std::string url_of(const std::string& base, const std::string& path);

// True when a drive path has no "." or ".." segment: such a path could name a place outside
// the drive once the URL is normalised.
bool path_stays_inside(const std::string& path);

// The body of a Nextcloud SEARCH for names that contain `text` among the children of `scope`.
std::string search_body(const std::string& scope, const std::string& text);

}  // namespace fm::webdav
