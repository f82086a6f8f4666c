/*
 * Builds the OAuth code exchange and the account lookup for each service word, sends them with
 * libcurl and reads values out of the JSON replies. token_request and account_request pick an
 * endpoint under a settings::service host and fill a form or JSON body. send performs either
 * Request and returns a Reply; it reports failures in Reply::error rather than throwing.
 * account_request reads the access token from a token reply, so it follows a successful token
 * exchange. account_name and graph_tenant then read the lookup's reply.
 */
#include "oauth/CodeExchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "platform/settings.h"

namespace fm::oauth {

namespace {

using json = nlohmann::json;

// The three Microsoft words: token_request sends them without a client secret, and account_request
// looks them up at Microsoft Graph.
bool microsoft(const std::string& service) {
  return service == "onedrive" || service == "onedrivebusiness" || service == "sharepoint";
}

// Percent-encodes every byte outside RFC 3986's unreserved set.
std::string encode(const std::string& value) {
  // Each byte becomes "%" and two upper-case hex digits. A space (0x20) gives hex[2] and hex[0],
  // so "%20"; "+" gives "%2B". The unsigned char loop variable keeps bytes of 0x80 and above
  // positive for isalnum and the shift, so 0xC3 gives "%C3".
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// libcurl write callback that appends each chunk to the std::string passed as WRITEDATA. It
// returns the full chunk size, since a shorter count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// Must name exactly the words token_request handles, or callers would pass words that make it
// throw.
bool exchanges_codes(const std::string& service) {
  return microsoft(service) || service == "box" || service == "dropbox" || service == "gdrive" ||
         service == "gcloud" || service == "boldcellar";
}

// Pairs are joined with "&" in the given order; no fields gives "". For example, {{"a","x
// y"},{"b","1"}} gives "a=x%20y&b=1".
std::string form_text(const Fields& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += '&';
    text += encode(name) + '=' + encode(value);
  }
  return text;
}

Request token_request(const std::string& service, const std::string& code, const std::string& redirect_uri) {
  Request request;
  request.method = "POST";
  if (microsoft(service)) {
    // Public clients: no secret; the token is for Microsoft Graph.
    request.url = settings::service("microsoft.login") + "/common/oauth2/token";
    // SharePoint reads its own client id from the settings; both OneDrive words share the
    // "onedrive" client.
    const std::string client = service == "sharepoint" ? "sharepoint" : "onedrive";
    request.body = form_text({{"client_id", settings::get("oauth." + client + ".client_id")},
                              {"redirect_uri", redirect_uri},
                              {"code", code},
                              {"grant_type", "authorization_code"},
                              {"resource", settings::service("microsoft.graph")}});
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    return request;
  }
  std::string client;
  if (service == "dropbox") {
    request.url = settings::service("dropbox.api") + "/oauth2/token";
    client = "dropbox";
  } else if (service == "gdrive" || service == "gcloud") {
    request.url = settings::service("google.accounts") + "/o/oauth2/token";
    client = "google";
  } else if (service == "box") {
    request.url = settings::service("box.api") + "/oauth2/token";
    client = "box";
  } else if (service == "boldcellar") {
    request.url = settings::service("boldcellar.server") + "/oauth/token";
    client = "boldcellar";
  } else {
    throw std::invalid_argument("no sign-in exchange for \"" + service + "\"");
  }
  // Every non-Microsoft service sends the client secret alongside the client id.
  request.body = form_text({{"client_id", settings::get("oauth." + client + ".client_id")},
                            {"client_secret", settings::get("oauth." + client + ".client_secret")},
                            {"redirect_uri", redirect_uri},
                            {"code", code},
                            {"grant_type", "authorization_code"}});
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  return request;
}

// Requests stay GET (the Request default) except for Dropbox, which POSTs a JSON body.
Request account_request(const std::string& service, const json& token_reply) {
  Request request;
  request.headers = {{"Authorization", "Bearer " + member_text(token_reply, "access_token")}};
  if (service == "dropbox") {
    request.method = "POST";
    request.url = settings::service("dropbox.api") + "/2/users/get_account";
    request.headers.emplace_back("Content-Type", "application/json");
    // The account id goes as the token reply wrote it (sent even when it is missing).
    std::string id;
    if (token_reply.is_object() && token_reply.contains("account_id")) {
      const json& value = token_reply["account_id"];
      // A non-string id is sent as its JSON text, so a number 42 becomes "42"; a missing id is
      // sent as "".
      id = value.is_string() ? value.get<std::string>() : value.dump();
    }
    request.body = json{{"account_id", id}}.dump();
  } else if (service == "gdrive" || service == "gcloud") {
    request.url = settings::service("google.api") + "/oauth2/v1/userinfo";
  } else if (service == "box") {
    request.url = settings::service("box.api") + "/2.0/users/me";
  } else if (service == "onedrive") {
    request.url = settings::service("microsoft.graph") + "/v1.0/me/drive";
  } else if (service == "onedrivebusiness" || service == "sharepoint") {
    request.url = settings::service("microsoft.graph") + "/v1.0/sites/root/sharepointIds/siteUrl";
  } else {
    throw std::invalid_argument("no account lookup for \"" + service + "\"");
  }
  return request;
}

Reply send(const Request& request) {
  Reply reply;
  // The handle is freed by curl_easy_cleanup on every return path, including the early ones.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    reply.error = "the HTTP client could not be made";
    return reply;
  }
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // Each header is added as "Name: value". The list stays owned by the unique_ptr, so
    // curl_slist_free_all frees it when send returns.
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  std::string ca;
  // settings::ca_bundle may throw; catching here keeps send from throwing and turns the exception
  // into Reply::error.
  try {
    ca = settings::ca_bundle();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  } catch (const std::exception& e) {
    reply.error = e.what();
    return reply;
  }
  // Restricts libcurl to HTTP and HTTPS only.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl reads the body during the transfer: it lives until the end of this function.
  const std::string body = request.body.value_or(std::string());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the data, so `body` must outlive curl_easy_perform; it is a local
    // of this function.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (request.method != "GET") {
    // GET is libcurl's default; any other method, such as PUT, goes as a custom request line.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // 30 s for the whole transfer, and 30 s at most without any data.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // An average below 1 byte/s over 30 s aborts the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  // With no bundle configured, libcurl's built-in CA setting applies.
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode code = curl_easy_perform(h);
  // On a transport failure, any partial body is dropped, and answered stays false.
  if (code != CURLE_OK) {
    reply.error = curl_easy_strerror(code);
    reply.body.clear();
    return reply;
  }
  reply.answered = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
  if (type) {
    std::string mime(type);
    // Keeps the media type alone. For example, " Application/JSON ; charset=utf-8" is cut to "
    // Application/JSON ", then trimmed to "application/json".
    mime = mime.substr(0, mime.find(';'));
    while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.back()))) mime.pop_back();
    // On an all-blank value, find_first_not_of returns npos; min() clamps it to the size, so the
    // whole string is erased.
    mime.erase(0, std::min(mime.find_first_not_of(" \t"), mime.size()));
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
    reply.mime_type = mime;
  }
  return reply;
}

std::string text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // dump gives the JSON text of the number, for example 3.5 becomes "3.5".
  if (value.is_number()) return value.dump();
  return {};
}

std::string member_text(const json& object, const std::string& key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : text(*it);
}

std::string account_name(const std::string& service, const json& lookup) {
  if (service == "dropbox" || service == "gdrive" || service == "gcloud") return member_text(lookup, "email");
  if (service == "box") return member_text(lookup, "login");
  // "onedrivebusiness" and "sharepoint" get no account name here.
  if (service != "onedrive") return {};
  std::string name = member_text(lookup, "id");
  if (lookup.is_object() && lookup.contains("owner") && lookup["owner"].is_object() &&
      lookup["owner"].contains("user")) {
    // A display name "D" with id "7" gives "D(7)". Without owner.user, the id alone is returned.
    name = member_text(lookup["owner"]["user"], "displayName") + "(" + name + ")";
  }
  return name;
}

std::optional<std::string> graph_tenant(const std::string& service, const json& lookup) {
  const std::string address = member_text(lookup, "value");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // curl_url_set accepts only an absolute URL here; a relative or malformed address gives nothing.
  if (address.empty() || !url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // For SharePoint, and any other word, the whole validated address is returned; only OneDrive for
  // Business goes on to read the host.
  if (service != "onedrivebusiness") return address;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string name(host);
  curl_free(host);
  // The first non-empty piece of the host split once at ".".
  const size_t dot = name.find('.');
  std::string first = name.substr(0, dot);
  // "a.b.c" gives "a". A host with a leading dot, such as ".b.c", gives everything after that dot,
  // "b.c".
  if (first.empty() && dot != std::string::npos) first = name.substr(dot + 1);
  if (first.empty()) return std::nullopt;
  return first;
}

}  // namespace fm::oauth
