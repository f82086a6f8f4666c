// The bucket and object commands of the drive message protocol and the paged bucket search.
// Their rows go into the command table between the item commands and "shutdown", in the
// protocol's order.
//
// Every command but "getBuckets" and "searchBucket" calls one operation of the drive's S3
// connection and sends the operation's text back. A drive whose connection is not an S3 one
// answers "error" to the same ports.
#include <initializer_list>
#include <string>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "engine/Boldsync.h"
#include "engine/BoldsyncInternal.h"
#include "objectstore/B2Connection.h"
#include "objectstore/S3Connection.h"
#include "platform/dispatch.h"
#include "platform/message_port.h"

namespace fm {

using namespace boldsync;

namespace {

// Carries out the bucket and object commands. Each handler reads its string arguments with
// text_args and passes them to s3_command. s3_command runs a lambda on the drive's S3Connection,
// sends the resulting text to the listed ports with each port's timeout, and returns the fixed
// reply value. Object commands first turn their identifier into a path through the files database
// with object_path. getBuckets answers at once for S3-family and B2 drives. searchBucket runs on a
// global dispatch queue and streams result pages to the UI client until a stop condition is met.
constexpr double kShort = 1;
constexpr double kMedium = 4;
constexpr double kLong = 40;
// Returned by each handler that accepted its request, whatever the operation's outcome. A handler
// that returns an empty optional has sent no reply at all.
constexpr char kServerReplyData[] = "reply from QX27TR51LB.com.ferrymount.fmserver";
// The reply text of every s3_command call when the drive's connection is not an S3Connection.
constexpr char kNotS3[] = "error";

// The request's text arguments, in the order asked; false when one is missing or not text.
bool text_args(const nlohmann::json& request, std::initializer_list<const char*> keys,
               std::vector<std::string>& out) {
  // Keys are read in list order, so out[i] matches keys[i]. On failure out may still hold the
  // earlier values; every caller throws them away.
  for (const char* key : keys) {
    auto it = request.find(key);
    // A JSON number such as 5 for "days" fails here too, because only JSON strings are accepted.
    if (it == request.end() || !it->is_string()) return false;
    out.push_back(it->get<std::string>());
  }
  return true;
}

// "enable" of the two set commands: a JSON boolean, nothing else.
std::optional<bool> enable_arg(const nlohmann::json& request) {
  auto it = request.find("enable");
  // A string such as "true" is rejected, so the set command returns an empty optional and sends no
  // reply.
  if (it == request.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// Sends one reply of a bucket or object command to each port it goes to (with that port's send
// timeout); the outcome of the sends is not looked at.
void Boldsync::reply_to(std::initializer_list<std::pair<Client, double>> ports, int32_t msgid,
                        const std::string& text) {
  // For example, getBucketPolicy sends the same text to both the UI port and the action port, each
  // with kLong.
  for (const auto& [client, timeout] : ports) send_reply(client, msgid, text, timeout);
}

// Yields null when the connection is of another class, and also when connection itself is null.
S3Connection* Boldsync::s3() const { return dynamic_cast<S3Connection*>(connection); }

// The path of an object command's identifier: a path as it is, else the path of the item with
// that id, else the identifier itself.
std::string Boldsync::object_path(const std::string& identifier) {
  // A leading slash marks a full object path, which needs no lookup.
  if (identifier.starts_with("/")) return identifier;
  auto [path, row] = filesDb->get_by_id(identifier, false, "FILES");
  // For example, "/b/k" comes back unchanged and a known id "42" gives the row's path. An unknown
  // "42" comes back as "42", which the URL and restore commands catch by its missing slash.
  return path != "_" ? row.path : identifier;
}

std::vector<Boldsync::Command> Boldsync::bucket_commands() {
  // The masks here decide which clients may send a command. The reply ports are set separately in
  // each handler, so they can differ. For example, getBucketEncryption and getACL are accepted
  // only from the UI client but also reply to the action port.
  return {
      {"getACL", kUIClient, &Boldsync::cmd_getACL},
      {"searchBucket", kUIClient, &Boldsync::cmd_searchBucket},
      {"signURL", kUIClient, &Boldsync::cmd_signURL},
      {"createBucket", kUIClient, &Boldsync::cmd_createBucket},
      {"getBucketPolicy", kUIClient | kActionClient, &Boldsync::cmd_getBucketPolicy},
      {"setBucketPolicy", kUIClient, &Boldsync::cmd_setBucketPolicy},
      {"getBucketCORS", kUIClient, &Boldsync::cmd_getBucketCORS},
      {"setBucketCORS", kUIClient, &Boldsync::cmd_setBucketCORS},
      {"getBucketReplication", kUIClient, &Boldsync::cmd_getBucketReplication},
      {"setBucketReplication", kUIClient, &Boldsync::cmd_setBucketReplication},
      {"getBucketLifecycle", kUIClient, &Boldsync::cmd_getBucketLifecycle},
      {"setBucketLifecycle", kUIClient, &Boldsync::cmd_setBucketLifecycle},
      {"getBuckets", kUIClient, &Boldsync::cmd_getBuckets},
      {"getBucketVersioning", kUIClient, &Boldsync::cmd_getBucketVersioning},
      {"getBucketAcceleration", kUIClient, &Boldsync::cmd_getBucketAcceleration},
      {"getBucketEncryption", kUIClient, &Boldsync::cmd_getBucketEncryption},
      {"getBucketLogging", kUIClient, &Boldsync::cmd_getBucketLogging},
      // The object settings sheet lives in the application, so these two serve it as well.
      {"getObjectURL", kUIClient | kActionClient, &Boldsync::cmd_getObjectURL},
      {"initiateGlacierRestore", kUIClient | kActionClient, &Boldsync::cmd_initiateGlacierRestore},
      {"getObjectMetadata", kUIClient, &Boldsync::cmd_getObjectMetadata},
      {"setBucketEncryption", kUIClient, &Boldsync::cmd_setBucketEncryption},
      {"setObjectEncryption", kUIClient, &Boldsync::cmd_setObjectEncryption},
      {"setBucketVersioning", kUIClient, &Boldsync::cmd_setBucketVersioning},
      {"setBucketAcceleration", kUIClient, &Boldsync::cmd_setBucketAcceleration},
      {"setObjectStorageClass", kUIClient, &Boldsync::cmd_setObjectStorageClass},
      {"listKMS", kUIClient, &Boldsync::cmd_listKMS},
      {"listKMSKeys", kUIClient, &Boldsync::cmd_listKMSKeys},
  };
}

// The commands that take the identifier (and at most one document) and pass the operation's
// text through.
std::optional<std::string> Boldsync::s3_command(
    const nlohmann::json& request, int32_t msgid, std::initializer_list<const char*> keys,
    std::initializer_list<std::pair<Client, double>> ports,
    const std::function<std::string(S3Connection&, const std::vector<std::string>&)>& run) {
  std::vector<std::string> a;
  // A missing or non-string argument returns before the connection is touched, and no reply is
  // sent.
  if (!text_args(request, keys, a)) return std::nullopt;
  S3Connection* s3conn = s3();
  // The operation runs synchronously on the handling thread. Its text, even when empty, is passed
  // through unchanged.
  const std::string reply = s3conn ? run(*s3conn, a) : kNotS3;
  reply_to(ports, msgid, reply);
  return kServerReplyData;
}

// Defines a one-argument getter whose command name equals its S3Connection method name. a[0] is
// the unresolved identifier.
#define FM_S3_GET(NAME, PORTS)                                                                   \
  std::optional<std::string> Boldsync::cmd_##NAME(const nlohmann::json& request, int32_t msgid) { \
    return s3_command(request, msgid, {"identifier"}, PORTS,                                      \
                      [](S3Connection& s, const std::vector<std::string>& a) {                    \
                        return s.NAME(a[0]);                                                      \
                      });                                                                         \
  }
// Defines a setter that replies only to the UI port with kMedium. KEY names the request field
// passed as the operation's second argument.
#define FM_S3_SET(NAME, KEY)                                                                     \
  std::optional<std::string> Boldsync::cmd_##NAME(const nlohmann::json& request, int32_t msgid) { \
    return s3_command(request, msgid, {"identifier", KEY}, {{kUIClient, kMedium}},                \
                      [](S3Connection& s, const std::vector<std::string>& a) {                    \
                        return s.NAME(a[0], a[1]);                                                \
                      });                                                                         \
  }

#define FM_UI_LONG {{kUIClient, kLong}}
#define FM_UI_ACTION_LONG {{kUIClient, kLong}, {kActionClient, kLong}}
#define FM_UI_MEDIUM {{kUIClient, kMedium}}

// Each line expands to a full cmd_ handler, such as cmd_getBucketCORS from getBucketCORS.
FM_S3_GET(getBucketPolicy, FM_UI_ACTION_LONG)
FM_S3_GET(getBucketCORS, FM_UI_LONG)
FM_S3_GET(getBucketReplication, FM_UI_LONG)
FM_S3_GET(getBucketLifecycle, FM_UI_LONG)
FM_S3_GET(getBucketVersioning, FM_UI_MEDIUM)
FM_S3_GET(getBucketAcceleration, FM_UI_MEDIUM)
FM_S3_GET(getBucketLogging, FM_UI_MEDIUM)
FM_S3_GET(listKMS, FM_UI_MEDIUM)
FM_S3_GET(listKMSKeys, FM_UI_MEDIUM)
FM_S3_SET(setBucketPolicy, "policy")
FM_S3_SET(setBucketCORS, "cors")
FM_S3_SET(setBucketReplication, "replication")
FM_S3_SET(setBucketLifecycle, "lifecycle")

#undef FM_S3_GET
#undef FM_S3_SET
#undef FM_UI_LONG
#undef FM_UI_MEDIUM

std::optional<std::string> Boldsync::cmd_getBucketEncryption(const nlohmann::json& request,
                                                             int32_t msgid) {
  // Written out because its reply timeouts differ per port: kMedium to the UI client and kLong to
  // the action client.
  return s3_command(request, msgid, {"identifier"}, {{kUIClient, kMedium}, {kActionClient, kLong}},
                    [](S3Connection& s, const std::vector<std::string>& a) {
                      return s.getBucketEncryption(a[0]);
                    });
}

std::optional<std::string> Boldsync::cmd_getACL(const nlohmann::json& request, int32_t msgid) {
  // Unlike the bucket getters, the identifier goes through object_path, so an item id can be used.
  return s3_command(request, msgid, {"identifier"}, FM_UI_ACTION_LONG,
                    [this](S3Connection& s, const std::vector<std::string>& a) {
                      return s.getACL(object_path(a[0]));
                    });
}

#undef FM_UI_ACTION_LONG

std::optional<std::string> Boldsync::cmd_getObjectMetadata(const nlohmann::json& request,
                                                           int32_t msgid) {
  return s3_command(request, msgid, {"identifier"}, {{kUIClient, kMedium}, {kActionClient, kMedium}},
                    [this](S3Connection& s, const std::vector<std::string>& a) {
                      return s.getObjectMetadata(object_path(a[0]));
                    });
}

std::optional<std::string> Boldsync::cmd_signURL(const nlohmann::json& request, int32_t msgid) {
  // The identifier is passed unresolved here, whereas getObjectURL first maps it through
  // object_path.
  return s3_command(request, msgid, {"identifier", "expiration"}, {{kUIClient, kLong}},
                    [](S3Connection& s, const std::vector<std::string>& a) {
                      return s.signURL(a[0], a[1]);
                    });
}

std::optional<std::string> Boldsync::cmd_createBucket(const nlohmann::json& request,
                                                      int32_t msgid) {
  // Takes "name" and "region" instead of an identifier, so a[0] is the new bucket's name.
  return s3_command(request, msgid, {"name", "region"}, {{kUIClient, kLong}},
                    [](S3Connection& s, const std::vector<std::string>& a) {
                      return s.createBucket(a[0], a[1]);
                    });
}

std::optional<std::string> Boldsync::cmd_setBucketEncryption(const nlohmann::json& request,
                                                             int32_t msgid) {
  return s3_command(request, msgid, {"identifier", "encryptionType", "encryptionKeyID"},
                    {{kUIClient, kMedium}},
                    [](S3Connection& s, const std::vector<std::string>& a) {
                      // Encryption type and key id are passed in request order as a[1] and a[2].
                      return s.setBucketEncryption(a[0], a[1], a[2]);
                    });
}

std::optional<std::string> Boldsync::cmd_setObjectEncryption(const nlohmann::json& request,
                                                             int32_t msgid) {
  return s3_command(request, msgid, {"identifier", "encryptionType", "encryptionKeyID"},
                    {{kUIClient, kMedium}},
                    [this](S3Connection& s, const std::vector<std::string>& a) {
                      // Same argument list as the bucket form, but the identifier is resolved to
                      // an object path first.
                      return s.setObjectEncryption(object_path(a[0]), a[1], a[2]);
                    });
}

std::optional<std::string> Boldsync::cmd_setObjectStorageClass(const nlohmann::json& request,
                                                               int32_t msgid) {
  return s3_command(request, msgid, {"identifier", "storageClass"}, {{kUIClient, kMedium}},
                    [this](S3Connection& s, const std::vector<std::string>& a) {
                      return s.setObjectStorageClass(object_path(a[0]), a[1]);
                    });
}

std::optional<std::string> Boldsync::cmd_setBucketVersioning(const nlohmann::json& request,
                                                             int32_t msgid) {
  // The flag is checked before s3_command, so a bad "enable" sends no reply even when the
  // identifier is valid.
  const std::optional<bool> enable = enable_arg(request);
  if (!enable) return std::nullopt;
  return s3_command(request, msgid, {"identifier"}, {{kUIClient, kMedium}},
                    [on = *enable](S3Connection& s, const std::vector<std::string>& a) {
                      return s.setBucketVersioning(a[0], on);
                    });
}

std::optional<std::string> Boldsync::cmd_setBucketAcceleration(const nlohmann::json& request,
                                                               int32_t msgid) {
  const std::optional<bool> enable = enable_arg(request);
  if (!enable) return std::nullopt;
  return s3_command(request, msgid, {"identifier"}, {{kUIClient, kMedium}},
                    [on = *enable](S3Connection& s, const std::vector<std::string>& a) {
                      return s.setBucketAcceleration(a[0], on);
                    });
}

std::optional<std::string> Boldsync::cmd_getObjectURL(const nlohmann::json& request,
                                                      int32_t msgid) {
  return s3_command(request, msgid, {"identifier", "expiration"},
                    {{kUIClient, kMedium}, {kActionClient, kMedium}},
                    [this](S3Connection& s, const std::vector<std::string>& a) -> std::string {
                      const std::string path = object_path(a[0]);
                      // An identifier that resolved to no path gives an empty JSON object rather
                      // than a signed URL.
                      if (!path.starts_with("/")) return "{}";
                      nlohmann::json reply = nlohmann::json::object();
                      // The signed URL is wrapped as {"url": ...}, whereas signURL sends the
                      // operation's bare text.
                      reply["url"] = s.signURL(path, a[1]);
                      return dump(reply);
                    });
}

std::optional<std::string> Boldsync::cmd_initiateGlacierRestore(const nlohmann::json& request,
                                                                int32_t msgid) {
  return s3_command(request, msgid, {"identifier", "tier", "days"},
                    {{kUIClient, kMedium}, {kActionClient, kMedium}},
                    [this](S3Connection& s, const std::vector<std::string>& a) -> std::string {
                      const std::string path = object_path(a[0]);
                      // With no resolved path, the reply is empty text and no restore is started.
                      if (!path.starts_with("/")) return "";
                      return s.initiate_glacier_restore(path, a[1], a[2]);
                    });
}

std::optional<std::string> Boldsync::cmd_getBuckets(const nlohmann::json&, int32_t msgid) {
  // Built synchronously before the reply and sent only to the UI client.
  send_reply(kUIClient, msgid, getBuckets(), kMedium);
  return kServerReplyData;
}

std::string Boldsync::getBuckets() {
  http_log("getting buckets");
  ConnectionResult result;
  result.kind = 0;
  std::vector<RepoObject> buckets;
  // The drive's "type" option chooses which listing call is used.
  const std::string type = connection->options["type"];
  if (type_is(type, {"s3", "wasabi", "e2"})) {
    // The S3 family lists from "/" with "/" as delimiter. A connection that fails the cast leaves
    // result as initialised.
    if (S3Connection* s3conn = s3()) result = s3conn->listbuckets("/", "/", buckets);
  } else if (type == "b2") {
    if (auto* b2 = dynamic_cast<B2Connection*>(connection)) result = b2->listbuckets("/", buckets);
  }
  // Failure gives empty text, which differs from the "null" sent when the listing succeeds with no
  // buckets.
  if (result.kind != result_kind::success) {
    http_log("failure");
    return "";
  }
  if (buckets.empty()) {
    http_log("NO BUCKETS");
    return "null";
  }
  nlohmann::json list = nlohmann::json::array();
  for (const RepoObject& bucket : buckets) {
    nlohmann::json entry = nlohmann::json::object();
    // The bucket's mtime is sent under the key "ctime", truncated to a whole int64.
    entry["ctime"] = static_cast<int64_t>(bucket.mtime);
    entry["name"] = bucket.name;
    list.push_back(std::move(entry));
  }
  return dump(list);
}

// --- bucket search ---

std::optional<std::string> Boldsync::cmd_searchBucket(const nlohmann::json& request,
                                                      int32_t msgid) {
  std::vector<std::string> a;
  // Both arguments are checked here, so a bad request gets no reply and starts no search.
  if (!text_args(request, {"identifier", "searchString"}, a)) return std::nullopt;
  // Off the port's queue: the client's other requests are answered while the search runs.
  DispatchQueue::global(DispatchPriority::default_priority)
      ->async([this, identifier = a[0], query = a[1], msgid] {
        searchBucket(identifier, query, msgid);
      });
  return kServerReplyData;
}

nlohmann::json Boldsync::search_entry(const RepoObject& item) {
  nlohmann::json j = listing_entry(item);
  // "path" is added only when the backend gave one, so entries without it look like plain listing
  // entries.
  if (!item.path.empty()) j["path"] = item.path;
  return j;
}

void Boldsync::searchBucket(const std::string& identifier, const std::string& searchString,
                            int32_t msgid) {
  // The identifier is taken as a bucket name and searched from its root.
  const std::string path = "/" + identifier;
  // Starts empty for the first page; the backend advances it in place on each call.
  std::string cursor;
  for (int page = 1;; ++page) {
    std::vector<RepoObject> results;
    // Kept so a page that leaves the cursor unchanged can be detected. For example, page 2
    // returning cursor "abc" after page 1 set "abc" makes page 2 the last.
    const std::string before = cursor;
    const ConnectionResult result = connection->searchBucket(path, searchString, cursor, results);
    // A failed call (or a backend without a search) and a cursor that does not move end the
    // search: asking again would give the same page for ever.
    const bool last = cursor == "done" || result.kind != result_kind::success ||
                      (cursor == before && page > 1) || page >= kSearchPageLimit;
    if (result.kind != result_kind::success) {
      http_log("search of " + path + " failed: " + result.message);
    }
    nlohmann::json items = nullptr;
    // With no results, push_back never runs and "items" stays JSON null instead of an empty array.
    for (const RepoObject& item : results) items.push_back(search_entry(item));
    nlohmann::json reply = nlohmann::json::object();
    reply["items"] = std::move(items);
    // The client learns from this flag whether more pages will follow.
    reply["more"] = !last;
    // A failed page says so: the application must not show a failed search as one without hits.
    if (result.kind == result_kind::success) {
      reply["status"] = "success";
    } else {
      reply["status"] = "error";
      // One short line for the user, never a service's reply body.
      reply["message"] = result.kind == result_kind::failure && result.message.empty()
                             ? std::string("The search failed")
                             : connect_failure_reason(result, connection->options["host"]);
    }
    // The loop ends on the last page, on a failed delivery, or when the client's answer asks it to
    // stop.
    if (sendSearchResults(msgid, dump(reply)) != 0 || last) return;
    http_log("d");
  }
}

int Boldsync::sendSearchResults(int32_t msgid, const std::string& text) {
  // No UI port means nobody to send to, so 1 stops the search.
  Port port = client_port(kUIClient);
  if (!port) {
    http_log("Break");
    return 1;
  }
  std::optional<std::string> answer;
  // Uses kShort for both the send and the wait for the client's answer, so a slow client does not
  // hold the search for long.
  const MessagePortStatus status = port->send(msgid, text, MessagePort::Timeout(kShort),
                                              MessagePort::Timeout(kShort), &answer);
  // Returns 0 to go on. A non-empty answer from the client returns 1, which ends the search after
  // this page.
  if (status == MessagePortStatus::success) return answer && !answer->empty() ? 1 : 0;
  http_log("Break");
  // A page that reached the client but got no answer in time (a busy client) lets the search
  // go on; a page that could not be delivered ends it.
  return status == MessagePortStatus::receive_timeout ? 0 : 1;
}

}  // namespace fm
