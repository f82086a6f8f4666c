/*
 * Reads DAV multistatus answers with tinyxml2 into `DavResponse` records: href, collection flag,
 * content length and last-modified, all taken from successful propstats only. Elements are matched
 * by local name and by the namespace their prefix resolves to, not by the prefix itself.
 * `folder_members` and `search_hits` turn those records into `RepoObject`s by comparing hrefs,
 * reduced by `href_path` to their path, against a folder or base URL. The file also builds base
 * and item URLs, rejects paths with "." or ".." segments, and fills in the SEARCH request body.
 */
#include "fileprotocol/WebDAVMultistatus.h"

#include <tinyxml2.h>

#include <array>
#include <cctype>
#include <cstring>

#include "connection/utils.h"

namespace fm::webdav {
namespace {

constexpr char kDavNamespace[] = "DAV:";

// The local part of a qualified element name.
const char* local_name(const char* name) {
  // "d:href" gives "href"; an unprefixed name is returned whole.
  const char* colon = std::strchr(name, ':');
  return colon ? colon + 1 : name;
}

// The namespace URI of an element: the nearest declaration of its prefix (or of the default
// namespace) on it or an ancestor. Empty when none is in scope.
std::string namespace_of(const tinyxml2::XMLElement* element) {
  const char* name = element->Name();
  const char* colon = std::strchr(name, ':');
  // For "d:href" the declaration looked for is "xmlns:d"; for an unprefixed name it is the default
  // "xmlns".
  const std::string attribute =
      colon ? "xmlns:" + std::string(name, static_cast<size_t>(colon - name)) : std::string("xmlns");
  for (const tinyxml2::XMLNode* node = element; node; node = node->Parent()) {
    const tinyxml2::XMLElement* e = node->ToElement();
    // The walk stops at the document node, which is not an element.
    if (!e) break;
    if (const char* uri = e->Attribute(attribute.c_str())) return uri;
  }
  return {};
}

bool is_dav(const tinyxml2::XMLElement* element, const char* local) {
  // So "a:href" with `xmlns:a="DAV:"` matches, while "d:href" bound to another namespace does not.
  return std::strcmp(local_name(element->Name()), local) == 0 && namespace_of(element) == kDavNamespace;
}

// The DAV child elements of `parent` with the local name, in document order.
template <typename Visit>
void each_dav_child(const tinyxml2::XMLElement* parent, const char* local, Visit visit) {
  // Only direct children are visited, not deeper descendants.
  for (const tinyxml2::XMLElement* c = parent->FirstChildElement(); c; c = c->NextSiblingElement()) {
    if (is_dav(c, local)) visit(c);
  }
}

const tinyxml2::XMLElement* first_dav_child(const tinyxml2::XMLElement* parent, const char* local) {
  const tinyxml2::XMLElement* found = nullptr;
  each_dav_child(parent, local, [&](const tinyxml2::XMLElement* c) {
    // Every match is visited, but only the first is kept.
    if (!found) found = c;
  });
  return found;
}

std::string text_of(const tinyxml2::XMLElement* element) {
  const char* text = element->GetText();
  std::string value = text ? text : "";
  trim(value);
  return value;
}

// A propstat without a status, or with a 2xx one, carries properties that exist.
bool propstat_succeeded(const tinyxml2::XMLElement* propstat) {
  const tinyxml2::XMLElement* status = first_dav_child(propstat, "status");
  if (!status) return true;
  const std::string line = text_of(status);  // "HTTP/1.1 200 OK"
  const size_t space = line.find(' ');
  // "HTTP/1.1 404 Not Found" gives '4' after the first space and is rejected; a status line with
  // no space is rejected too.
  return space != std::string::npos && line.compare(space + 1, 1, "2") == 0;
}

DavResponse read_response(const tinyxml2::XMLElement* response) {
  DavResponse r;
  if (const tinyxml2::XMLElement* href = first_dav_child(response, "href")) r.href = text_of(href);
  each_dav_child(response, "propstat", [&](const tinyxml2::XMLElement* propstat) {
    if (!propstat_succeeded(propstat)) return;
    each_dav_child(propstat, "prop", [&](const tinyxml2::XMLElement* prop) {
      if (const tinyxml2::XMLElement* type = first_dav_child(prop, "resourcetype")) {
        // Any child element of resourcetype marks a collection; which element it is is not
        // checked.
        if (type->FirstChildElement()) r.is_collection = true;
      }
      if (const tinyxml2::XMLElement* length = first_dav_child(prop, "getcontentlength")) {
        // When several successful propstats give a length, the first one is kept; the same holds
        // for last-modified below.
        if (!r.length) r.length = text_of(length);
      }
      if (const tinyxml2::XMLElement* modified = first_dav_child(prop, "getlastmodified")) {
        if (!r.modified) r.modified = text_of(modified);
      }
    });
  });
  return r;
}

std::string without_final_slash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string last_segment(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

RepoObject listed_item(const DavResponse& entry, const std::string& name, int32_t listed_at) {
  RepoObject o;
  o.name = name;
  o.isdir = entry.is_collection ? 1 : 0;
  // Only the leading digits count, and a missing length gives 0.
  o.size = entry.length ? leading_number(*entry.length) : 0;
  // `listed_at` stands in when last-modified is missing or `parse_http_date` cannot read it.
  o.mtime = listed_at;
  if (entry.modified) {
    if (auto t = parse_http_date(*entry.modified)) o.mtime = static_cast<int32_t>(*t);
  }
  // Every item gets the same permissions whatever the server says.
  o.permissions = 0755;
  return o;
}

}  // namespace

std::vector<RepoObject> folder_members(const std::string& folder_url, const std::vector<DavResponse>& entries,
                                       int32_t listed_at) {
  const std::string folder = without_final_slash(href_path(folder_url));
  const std::string prefix = folder == "/" ? folder : folder + "/";
  std::vector<RepoObject> items;
  items.reserve(entries.size());
  for (const DavResponse& entry : entries) {
    if (entry.href.empty()) continue;
    const std::string p = without_final_slash(href_path(entry.href));
    if (p == folder || p.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string name = p.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    items.push_back(listed_item(entry, name, listed_at));
  }
  return items;
}

std::vector<RepoObject> search_hits(const std::string& base, const std::vector<DavResponse>& entries,
                                    int32_t listed_at) {
  const std::string root = without_final_slash(href_path(base));
  const std::string prefix = root == "/" ? std::string("/") : root + "/";
  std::vector<RepoObject> hits;
  for (const DavResponse& entry : entries) {
    if (entry.href.empty()) continue;
    const std::string p = without_final_slash(href_path(entry.href));
    // The length test drops the root itself. With root "/dav/u", the href "/dav/u/a/b.txt" gives
    // relative "/a/b.txt", which becomes the id, with name "b.txt".
    if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string relative = p.substr(prefix.size() - 1);  // "/" and the path below the root
    if (!path_stays_inside(relative)) continue;
    RepoObject item = listed_item(entry, last_segment(relative), listed_at);
    item.id = relative;
    item.path = entry.href;
    hits.push_back(std::move(item));
  }
  return hits;
}

bool parse_multistatus(const std::string& body, std::vector<DavResponse>& out, std::string& error) {
  // Whitespace is kept as parsed; `text_of` trims each value it reads.
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
    error = std::string("the answer is not XML: ") + doc.ErrorName();
    return false;
  }
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root || !is_dav(root, "multistatus")) {
    error = "the answer is not a DAV multistatus";
    return false;
  }
  // Responses are appended to `out`, which is not cleared. A multistatus with no response elements
  // still succeeds.
  each_dav_child(root, "response", [&](const tinyxml2::XMLElement* response) {
    out.push_back(read_response(response));
  });
  return true;
}

int64_t leading_number(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Stops before `value * 10 + 9` could exceed INT64_MAX, returning the digits read so far.
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string href_path(const std::string& href) {
  std::string path = href;
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string("/") : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  return unquote_uri(path);
}

std::string base_url(const std::string& host, const std::string& remote_path) {
  std::string url = host;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  url += remote_path;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string url_of(const std::string& base, const std::string& path) {
  std::string url = base;
  if (!path.empty() && path != "/") url += quote_uri(path);
  // One "/" between segments, however the base and the path meet; the scheme keeps its two.
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  std::string fixed = url.substr(0, from);
  for (size_t i = from; i < url.size(); ++i) {
    // A "/" is skipped only when the previous kept character is "/" past the scheme, so runs of
    // slashes shrink to one. The "//" of the scheme is copied before the loop and is never
    // touched.
    if (url[i] == '/' && !fixed.empty() && fixed.back() == '/' && fixed.size() > from) continue;
    fixed.push_back(url[i]);
  }
  return fixed;
}

bool path_stays_inside(const std::string& path) {
  size_t start = 0;
  // Empty segments pass: "/a/b/" is accepted, while "/a/../b" and "./x" are refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}


std::string search_body(const std::string& scope, const std::string& text) {
  std::string body = R"(<?xml version="1.0"?>
<d:searchrequest xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">
    <d:basicsearch>
        <d:select>
            <d:prop>
                <oc:fileid/>
                <d:getcontenttype/>
                <d:getetag/>
                <d:getcontentlength/>
                <oc:size/>
            </d:prop>
        </d:select>
        <d:from>
            <d:scope>
                <d:href>SCOPE</d:href>
                <d:depth>1</d:depth>
            </d:scope>
        </d:from>
        <d:where>
            <d:like>
                <d:prop>
                    <d:displayname/>
                </d:prop>
                <d:literal>%SEARCH_STRING%</d:literal>
            </d:like>
        </d:where>
        <d:orderby/>
    </d:basicsearch>
</d:searchrequest>
)";
  // The scope is filled in first, so a search text that reads "SCOPE" stays as typed.
  body = ReplaceString(body, "SCOPE", xml_escape(scope));
  // The "%" on each side of the text stays, so the DAV like matches display names that contain the
  // text anywhere.
  return ReplaceString(body, "SEARCH_STRING", xml_escape(text));
}

}  // namespace fm::webdav
