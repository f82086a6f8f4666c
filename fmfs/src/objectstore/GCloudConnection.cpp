// Google Cloud Storage: bucket and folder listings page by page, folder placeholders, uploads as
// one multipart/related request, deletions and ranged downloads.
#include "objectstore/GCloudConnection.h"

#include <easylogging++.h>

#include <mutex>

#include "connection/JsonNumbers.h"
#include "connection/MimeTypes.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

// The kind of a bucket resource; ro_from_json turns an entry of this kind into a read-only folder.
constexpr char kDirectoryType[] = "storage#bucket";

// True only for a name whose last character is "/", the mark of a folder placeholder object; the
// empty string gives false.
bool ends_with_slash(const std::string& text) { return !text.empty() && text.back() == '/'; }

}  // namespace

GCloudConnection::GCloudConnection() {
  // The drive signs in with OAuth 2: the token endpoint is built from the "google.api" service
  // address, and the client id and secret come from the settings store.
  auth_kind = kAuthOAuth2;
  token_endpoint = settings::service("google.api") + "/oauth2/v4/token";
  client_id = settings::get("oauth.google.client_id");
  client_secret = settings::get("oauth.google.client_secret");
}

// The bucket-level root of the JSON API. listdir appends "/<bucket>/o" to list a bucket's objects
// and uses it bare to list the project's buckets.
std::string GCloudConnection::api_base() { return settings::service("google.api") + "/storage/v1/b"; }

std::string GCloudConnection::upload_base() {
  return settings::service("google.api") + "/upload/storage/v1/b";
}

// Example: "a/b/" loses its trailing slash to give "a/b", and the text after the last "/" gives
// "b". A name with no "/" is returned as it is. "/" gives "", which listdir then drops.
std::string GCloudConnection::basename(const std::string& text) {
  std::string name = ends_with_slash(text) ? text.substr(0, text.size() - 1) : text;
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string GCloudConnection::object_url(const std::string& bucket, const std::string& object) {
  // Any "/" left after quote_uri becomes "%2F", so the whole object name stays one path segment of
  // the URL. For example, "a/b.txt" ends in ".../o/a%2Fb.txt" when quote_uri leaves the slash as
  // it is.
  return api_base() + "/" + bucket + "/o/" + ReplaceString(quote_uri(object), "/", "%2F");
}

RepoObject GCloudConnection::ro_from_json(const json& resource) {
  RepoObject o;
  const std::string& name = resource.at("name").get_ref<const std::string&>();
  o.name = basename(name);
  // Objects and folder placeholders keep 0755; only bucket resources are lowered to 0555.
  o.permissions = 0755;
  if (resource.at("kind").get<std::string>() == kDirectoryType) {
    o.permissions = 0555;
    o.isdir = 1;
  } else if (ends_with_slash(name)) {
    o.isdir = 1;  // a folder's placeholder object
  }
  if (resource.contains("size")) {
    const json& size = resource.at("size");
    // The JSON API can send "size" as a string of digits, so both a string and a number are
    // accepted. A string that is not a number makes std::stoll throw, and parse_listing_page
    // catches that.
    o.size = size.is_string() ? std::stoll(size.get<std::string>()) : json_int64(size);
  }
  const bool has_updated = resource.contains("updated");
  const bool has_created = resource.contains("timeCreated");
  // mtime is the later of "updated" and "timeCreated", and a missing one takes the other's value.
  // Example: updated 1000 and created 900 give 1000 + time_offset(). A resource with neither field
  // gets the current time.
  if (has_updated || has_created) {
    int32_t updated = has_updated ? parseIso8601Time(resource.at("updated").get<std::string>()) : 0;
    int32_t created = has_created ? parseIso8601Time(resource.at("timeCreated").get<std::string>()) : 0;
    if (!has_updated) updated = created;
    if (!has_created) created = updated;
    o.mtime = (updated > created ? updated : created) + time_offset();
  } else {
    o.mtime = now();
  }
  return o;
}

RepoObject GCloudConnection::dir_from_json(const std::string& prefix) {
  RepoObject o;
  // A listing prefix carries no times, so the folder gets the current time. Example: prefix "a/b/"
  // gives the name "b".
  o.name = basename(prefix);
  o.isdir = 1;
  o.permissions = 0755;
  o.mtime = now();
  return o;
}

std::optional<std::vector<RepoObject>> GCloudConnection::parse_listing_page(const std::string& body,
                                                                          const std::string& prefix,
                                                                          std::string& next) {
  // Parsing with exceptions turned off: a malformed body yields a discarded value instead of
  // throwing.
  json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  std::vector<RepoObject> entries;
  try {
    if (reply.contains("items")) {
      const json& items = reply.at("items");
      if (!items.is_array()) return std::nullopt;
      for (const json& item : items) {
        if (!item.is_object()) return std::nullopt;
        // The listed folder's own placeholder is the folder itself, not one of its entries.
        if (!prefix.empty() && item.contains("name") && item["name"] == prefix) continue;
        entries.push_back(ro_from_json(item));
      }
    }
    if (reply.contains("prefixes")) {
      const json& prefixes = reply.at("prefixes");
      if (!prefixes.is_array()) return std::nullopt;
      // A prefix that is not a string makes get throw json::type_error, which the catch below
      // turns into nullopt.
      for (const json& p : prefixes) entries.push_back(dir_from_json(p.get<std::string>()));
    }
    // An empty `next` tells listdir that this was the last page.
    next = reply.contains("nextPageToken") ? reply.at("nextPageToken").get<std::string>() : std::string();
  } catch (const json::exception&) {
    return std::nullopt;  // an entry without its members, or of the wrong types
  } catch (const std::logic_error&) {
    return std::nullopt;  // a "size" that is not a number (std::stoll)
  }
  return entries;
}

ConnectionResult GCloudConnection::listdir(const std::string& path, const std::string&,
                                           std::vector<RepoObject>& out) {
  std::map<std::string, std::string> query;
  std::string url = api_base();
  std::string prefix;
  const std::string bucket = container_from_path(path);
  if (bucket.empty()) {
    // A path without a bucket lists buckets. The service's "project" parameter takes the drive
    // option "region".
    query["project"] = option("region");
  } else {
    url += "/" + bucket + "/o";
    // `rest` is what follows "/bucket". Example: "/bkt/a/b" gives rest "/a/b" and prefix "a/b/". A
    // rest of "" or "/" is shorter than 2 characters, so the bucket root is listed with no prefix.
    const std::string rest = path.substr(bucket.size() + 1);
    // With the "/" delimiter, only direct children come back as items; deeper keys are grouped
    // into "prefixes".
    query["delimiter"] = "/";
    if (rest.size() >= 2) {
      prefix = rest.substr(1) + "/";
      query["prefix"] = prefix;
    }
  }
  std::string page_token;
  for (;;) {
    // The first request has no pageToken; every later request sends the token of the page before
    // it.
    if (!page_token.empty()) query["pageToken"] = page_token;
    // A fresh request for every page: each transfer takes its own pooled handle.
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url, query), 1, 0);
    if (!response.success) return failure_for_status(response.status);
    std::string next;
    std::optional<std::vector<RepoObject>> page = parse_listing_page(response.body, prefix, next);
    if (!page) {
      ConnectionResult unreadable = ConnectionResultError();
      unreadable.message = "The service sent a listing that could not be read";
      return unreadable;
    }
    for (RepoObject& o : *page) {
      // Entries whose basename is empty are dropped, such as an object named "/".
      if (!o.name.empty()) out.push_back(std::move(o));
    }
    // The loop stops when no token comes back, or when the token repeats the one just sent, which
    // would otherwise request the same page forever.
    if (next.empty() || next == page_token) return ConnectionResultSuccess();
    page_token = next;
  }
}

ConnectionResult GCloudConnection::mkdir(const std::string& name, const std::string& parent, int) {
  // A parent of "/" gives "/name" and avoids a double slash; any other parent gives "parent/name".
  const std::string path = (parent == "/" ? std::string() : parent) + "/" + name;
  const std::string bucket = container_from_path(path);
  const std::string object = object_name(path);
  // A folder at the top would be a bucket, which drives do not create.
  if (bucket.empty() || object.empty()) return ConnectionResultError();
  // A media upload with no body creates an empty object named "object/", the folder's placeholder.
  HTTPConnectionRequest request(upload_base() + "/" + bucket + "/o",
                                {{"uploadType", "media"}, {"name", object + "/"}});
  request.method = "POST";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  // The reply is the new object's resource. Its name ends in "/", so ro_from_json marks it as a
  // folder and basename drops the slash.
  return ConnectionResult(ro_from_json(json::parse(response.body)));
}

std::string GCloudConnection::upload_metadata(const std::string& object) {
  json metadata = json::object();
  metadata["name"] = object;
  // No extension in the table holds a "/", so only an extension of the file name itself matches.
  const std::string type = mime_type_for(object, std::string());
  if (!type.empty()) metadata["contentType"] = type;
  return metadata.dump();  // nlohmann keeps keys sorted and writes compactly
}

ConnectionResult GCloudConnection::upload(const std::string& path, const std::string&,
                                          const std::string&, std::shared_ptr<CacheFD> fd,
                                          std::atomic<bool>* cancel) {
  el::Loggers::getLogger("info")->info("Uploading");
  const std::string bucket = container_from_path(path);
  const std::string object = object_name(path);
  if (bucket.empty() || object.empty()) return ConnectionResultError();
  {
    // Every whole-file upload starts at the file's first byte, also when this record served
    // an earlier upload.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->upload_offset = 0;
  }
  // The multipart/related body holds two parts. The preamble opens the JSON metadata part and then
  // the media part. The bytes read from `fd` come next, and the trailer's "--boundary--" closes
  // the body.
  const std::string boundary = MULTIPART_BOUNDARY;
  HTTPConnectionRequest request(upload_base() + "/" + bucket + "/o", {{"uploadType", "multipart"}});
  request.method = "POST";
  request.content_type = "multipart/related;boundary=\"" + boundary + "\"";
  // The request holds only a pointer to this handle, which stays alive because both are local to
  // this call and _perform finishes before the function returns.
  HTTPUploadHandle body(path, cancel);
  body.preamble = "--" + boundary + "\nContent-Type: application/json; charset=UTF-8\n\n" +
                  upload_metadata(object) + "\n\n--" + boundary + "\n\n";
  body.trailer = "\n--" + boundary + "--";
  body.source = fd;
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  // On failure, the result is built by upload_failure, which is given `cancel`.
  if (!response.success) return upload_failure(response, cancel);
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    // The uploading mark is cleared only after a successful reply, under the same mutex as the
    // offset reset above.
    fd->uploading = 0;
  }
  return ConnectionResult(ro_from_json(json::parse(response.body)));
}

ConnectionResult GCloudConnection::rename(const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, bool) {
  // Renaming is refused without sending any request; can_rename and can_rename_dir both answer
  // false to match.
  return ConnectionResultError();
}

bool GCloudConnection::can_rename_dir() { return false; }
bool GCloudConnection::can_rename() { return false; }

ConnectionResult GCloudConnection::unlink(const std::string& path, const std::string&, bool is_dir) {
  const std::string bucket = container_from_path(path);
  const std::string object = object_name(path);
  if (bucket.empty() || object.empty()) return ConnectionResultError();
  // A folder is removed by deleting its placeholder "object/", so an escaped "/" is appended.
  // Objects below the folder are not touched by this request.
  HTTPConnectionRequest request(object_url(bucket, object) + (is_dir ? "%2F" : ""), {});
  request.method = "DELETE";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResultSuccess();
}

// Items are addressed by path, so the root id is a fixed "0".
std::string GCloudConnection::root_object_id() { return "0"; }

std::shared_ptr<HTTPDownloadHandle> GCloudConnection::open(const std::string& path, const std::string&,
                                                           int64_t offset) {
  HTTPConnectionRequest request(object_url(container_from_path(path), object_name(path)),
                                {{"alt", "media"}});
  return start_download(path, request, offset);
}

}  // namespace fm
