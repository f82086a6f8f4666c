/*
 * Reads S3 XML replies into RepoObject items and other results, and builds the body that completes
 * a multipart upload. Each parser first runs the reply through load, which escapes carriage
 * returns outside markup, and then walks the expected root element with text_of and int64_of. A
 * missing child yields empty text or zero. Object times add time_offset, while bucket and upload
 * times do not. No state is kept between calls.
 */
#include "objectstore/S3Xml.h"

#include <tinyxml2.h>

#include <charconv>
#include <cstdlib>

#include "connection/HTTPConnection.h"
#include "connection/utils.h"

namespace fm::s3 {
namespace {

// Given to every item built here, files and folders alike.
constexpr int64_t kItemPermissions = 0755;

// Services send a carriage return in a key as it is, and an XML parser turns every one into a
// line feed: outside the markup each becomes a character reference, which the parser keeps.
bool load(tinyxml2::XMLDocument& doc, const std::string& xml) {
  std::string text;
  text.reserve(xml.size());
  // A '<' opens markup and a '>' closes it, so a '\r' between attributes stays plain whitespace,
  // while "a\rb" in text becomes "a&#13;b".
  bool markup = false;
  for (char c : xml) {
    if (c == '<') markup = true;
    if (c == '>') markup = false;
    if (c == '\r' && !markup) {
      text += "&#13;";
    } else {
      text += c;
    }
  }
  // Parses the escaped copy with its explicit length; only full success counts, so a malformed
  // reply yields false.
  return doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS;
}

// Returns empty for a null parent, a missing child or a child with no text such as <Key/>, so
// callers cannot tell absent from empty. The null case lets parse_upload_id pass an unchecked
// root.
std::string text_of(const tinyxml2::XMLElement* parent, const char* name) {
  if (!parent) return {};
  const tinyxml2::XMLElement* e = parent->FirstChildElement(name);
  if (!e || !e->GetText()) return {};
  return e->GetText();
}

// Empty or non-numeric text gives 0, and leading digits are read, so "12abc" gives 12.
int64_t int64_of(const tinyxml2::XMLElement* parent, const char* name) {
  return std::strtoll(text_of(parent, name).c_str(), nullptr, 10);
}

// The last component of a name that ends in "/", without the "/".
std::string folder_name(const std::string& name) {
  // Callers pass a non-empty name, so size() - 1 cannot wrap. "a/b/" trims to "a/b" and yields
  // "b".
  std::string trimmed = name.substr(0, name.size() - 1);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

// Matches exact, case-sensitive text, so "STANDARD", an empty string or a lowercase class gives 0.
int32_t storage_class_code(const std::string& storage_class) {
  if (storage_class == "STANDARD_IA") return 1;
  if (storage_class == "INTELLIGENT_TIERING") return 2;
  if (storage_class == "ONEZONE_IA") return 3;
  if (storage_class == "GLACIER") return 4;
  if (storage_class == "DEEP_ARCHIVE") return 5;
  return 0;
}

int32_t search_storage_class_code(const std::string& storage_class) {
  if (storage_class == "GLACIER") return 1;
  if (storage_class == "DEEP_ARCHIVE") return 2;
  return 0;
}

RepoObject folder_entry(const std::string& name, int32_t mtime) {
  RepoObject o;
  o.name = name;
  o.isdir = 1;
  o.mtime = mtime;
  o.permissions = kItemPermissions;
  return o;
}

std::optional<RepoObject> object_from_head(const std::string& name, const std::map<std::string, std::string>& headers) {
  const std::string* length = header_value(headers, "Content-Length");
  const std::string* modified = header_value(headers, "Last-Modified");
  if (!length || !modified || length->empty()) return std::nullopt;
  int64_t size = 0;
  // from_chars takes no leading '+' or space, and the check below also requires the whole text to
  // be consumed, so "12 " or "12x" gives none.
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
  const std::optional<time_t> when = parse_http_date(*modified);
  if (ec != std::errc() || end != length->data() + length->size() || size < 0 || !when) return std::nullopt;
  RepoObject o;
  o.name = name;
  o.size = size;
  // The parsed time is narrowed to int32 before the drive's offset is added.
  o.mtime = static_cast<int32_t>(*when) + time_offset();
  o.permissions = kItemPermissions;
  const std::string* storage_class = header_value(headers, "x-amz-storage-class");
  o.storage_class = storage_class_code(storage_class ? *storage_class : std::string());
  return o;
}

Page parse_list_page(const std::string& xml, const PageOptions& options) {
  Page page;
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!load(doc, xml)) return page;
  const tinyxml2::XMLElement* result = doc.FirstChildElement("ListBucketResult");
  if (!result) return page;
  // Set as soon as the root is found, so a caller can tell an empty page from an unreadable reply.
  page.parsed = true;

  std::string last_key;
  for (const tinyxml2::XMLElement* c = result->FirstChildElement("Contents"); c;
       c = c->NextSiblingElement("Contents")) {
    std::string key = text_of(c, "Key");
    if (key.empty()) continue;
    // Recorded before the prefix filter, so the marker moves past skipped keys, the folder's own
    // marker included.
    last_key = key;
    // With prefix "dir/", the key "dir/" (the marker) and "other/a" are skipped, and "dir/a"
    // becomes "a".
    if (key.size() <= options.prefix.size() || key.compare(0, options.prefix.size(), options.prefix) != 0)
      continue;
    std::string name = key.substr(options.prefix.size());
    RepoObject o;
    o.size = int64_of(c, "Size");
    o.mtime = parseIso8601Time(text_of(c, "LastModified")) + time_offset();
    o.permissions = kItemPermissions;
    const std::string storage_class = text_of(c, "StorageClass");
    o.storage_class = options.search ? search_storage_class_code(storage_class)
                                  : storage_class_code(storage_class);
    // name is non-empty here because the key is longer than the prefix. "dir/x/y/" under "dir/"
    // becomes the folder "y".
    if (name.back() == '/') {
      o.isdir = 1;
      o.name = folder_name(name);
      // A name of just "/" trims to empty and is dropped.
      if (o.name.empty()) continue;
    } else {
      o.name = name;
      if (options.revisions) {
        o.isdir = 1;
        o.id = "!!!" + options.revisions_path + "/" + name;
      }
    }
    page.entries.push_back(std::move(o));
    // keys grows only for Contents, so it lines up with the first keys.size() entries;
    // CommonPrefixes folders follow with no key.
    page.keys.push_back(key);
  }

  std::string last_prefix;
  for (const tinyxml2::XMLElement* p = result->FirstChildElement("CommonPrefixes"); p;
       p = p->NextSiblingElement("CommonPrefixes")) {
    std::string name = text_of(p, "Prefix");
    if (name.empty()) continue;
    last_prefix = name;
    // Drops the final delimiter: "dir/sub/" becomes "dir/sub" and then "sub". A prefix of "/" ends
    // empty and is skipped.
    name.pop_back();
    size_t slash = name.rfind('/');
    if (slash != std::string::npos && slash != 0) name = name.substr(slash + 1);
    if (name.empty()) continue;
    page.entries.push_back(folder_entry(name, options.folder_mtime));
  }

  page.truncated = text_of(result, "IsTruncated") == "true";
  page.next_marker = text_of(result, "NextMarker");
  // When NextMarker is absent, the last Contents key of the whole page is used, or the last prefix
  // if the page had no keys.
  if (page.next_marker.empty()) page.next_marker = last_key.empty() ? last_prefix : last_key;
  return page;
}

std::optional<std::vector<RepoObject>> parse_bucket_list(const std::string& xml) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!load(doc, xml)) return std::nullopt;
  const tinyxml2::XMLElement* result = doc.FirstChildElement("ListAllMyBucketsResult");
  if (!result) return std::nullopt;
  std::vector<RepoObject> buckets;
  const tinyxml2::XMLElement* list = result->FirstChildElement("Buckets");
  // A reply without Buckets gives an empty list, not nullopt.
  for (const tinyxml2::XMLElement* b = list ? list->FirstChildElement("Bucket") : nullptr; b;
       b = b->NextSiblingElement("Bucket")) {
    RepoObject o;
    o.name = text_of(b, "Name");
    if (o.name.empty()) continue;
    o.isdir = 1;
    o.mtime = parseIso8601Time(text_of(b, "CreationDate"));
    o.permissions = kItemPermissions;
    buckets.push_back(std::move(o));
  }
  return buckets;
}

std::optional<std::vector<RepoObject>> parse_versions(const std::string& xml, const std::string& key) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!load(doc, xml)) return std::nullopt;
  const tinyxml2::XMLElement* result = doc.FirstChildElement("ListVersionsResult");
  if (!result) return std::nullopt;
  std::vector<RepoObject> versions;
  for (const tinyxml2::XMLElement* v = result->FirstChildElement("Version"); v;
       v = v->NextSiblingElement("Version")) {
    const std::string version_key = text_of(v, "Key");
    // Exact match, so key "a/b" excludes "a/b2".
    if (version_key != key) continue;
    const std::string version_id = text_of(v, "VersionId");
    size_t slash = version_key.rfind('/');
    RepoObject o;
    // Key "a/b" with version "v1" is named "b - v1".
    o.name = (slash == std::string::npos ? version_key : version_key.substr(slash + 1)) + " - " +
             version_id;
    o.id = version_id;
    o.size = int64_of(v, "Size");
    o.mtime = parseIso8601Time(text_of(v, "LastModified")) + time_offset();
    o.permissions = kItemPermissions;
    versions.push_back(std::move(o));
  }
  return versions;
}

std::string parse_upload_id(const std::string& xml) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!load(doc, xml)) return {};
  return text_of(doc.FirstChildElement("InitiateMultipartUploadResult"), "UploadId");
}

std::optional<UploadsPage> parse_uploads_page(const std::string& xml) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  if (!load(doc, xml)) return std::nullopt;
  const tinyxml2::XMLElement* result = doc.FirstChildElement("ListMultipartUploadsResult");
  if (!result) return std::nullopt;
  UploadsPage page;
  page.truncated = text_of(result, "IsTruncated") == "true";
  page.next_key_marker = text_of(result, "NextKeyMarker");
  page.next_upload_id_marker = text_of(result, "NextUploadIdMarker");
  for (const tinyxml2::XMLElement* u = result->FirstChildElement("Upload"); u; u = u->NextSiblingElement("Upload")) {
    Upload upload;
    upload.key = text_of(u, "Key");
    upload.upload_id = text_of(u, "UploadId");
    const std::string initiated = text_of(u, "Initiated");
    // Entries without an id or an Initiated time are skipped; an empty key is kept.
    if (upload.upload_id.empty() || initiated.empty()) continue;
    // Widened before multiplying, so seconds times 1000 is computed in 64 bits.
    upload.initiated_ms = int64_t{parseIso8601Time(initiated)} * 1000;
    page.uploads.push_back(std::move(upload));
  }
  return page;
}

bool is_error_document(const std::string& xml) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  // A body that does not parse is not counted as an error document.
  if (!load(doc, xml)) return false;
  return doc.FirstChildElement("Error") != nullptr;
}

std::string complete_multipart_body(const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>\n";
  for (size_t i = 0; i < etags.size(); ++i) {
    body += "<Part>\n";
    // Numbers come from position: etags {"a","b"} give parts 1 and 2, each ETag inserted as given.
    body += "<PartNumber>" + std::to_string(i + 1) + "</PartNumber>\n";
    body += "<ETag>" + etags[i] + "</ETag>\n";
    body += "</Part>\n";
  }
  body += "</CompleteMultipartUpload>\n";
  return body;
}

}  // namespace fm::s3
