// The OAuth 2 authorization-code exchange (RFC 6749 section 4.1.3) and the account lookup that
// follows it, for every service a drive signs in to. The application's sign-in and the local web
// interface both trade codes here, so a service's endpoint, client and form exist once.
//
// Service words are the drive type ids that sign in with OAuth ("box", "dropbox", "gcloud",
// "gdrive", "onedrive", "onedrivebusiness", "sharepoint") and "boldcellar". Hosts, client ids and
// secrets come from the settings (platform/settings.h).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fm::oauth {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;
  std::optional<std::string> body;  // none: the request goes without a body
};

struct Reply {
  bool answered = false;  // an HTTP answer arrived; otherwise `error` says why not
  std::string error;
  long status = 0;
  std::string mime_type;  // the Content-Type without parameters, lower case; empty when none
  std::string body;
};

// True for the words token_request knows.
bool exchanges_codes(const std::string& service);

// application/x-www-form-urlencoded text of the fields, in their order; every byte that is not
// an RFC 3986 unreserved character is percent-encoded ("+" and "&" in a code included).
std::string form_text(const Fields& fields);

// The form the service's token endpoint expects for a code, in the service's field order.
// Throws std::invalid_argument for a word exchanges_codes does not know.
Request token_request(const std::string& service, const std::string& code, const std::string& redirect_uri);

// The lookup of the signed-in account with the token reply's access token ("Bearer " alone when
// the reply has none). Throws std::invalid_argument for a service without a lookup.
Request account_request(const std::string& service, const nlohmann::json& token_reply);

// Sends the request: at most 30 s without data and 30 s in all, TLS checked against the
// settings' CA bundle, redirects not followed. Never throws.
Reply send(const Request& request);

// A JSON value as text: a string itself, a number its decimal text, a boolean "true" or
// "false", anything else (null, missing, object, array) "".
std::string text(const nlohmann::json& value);
// text() of object[key], "" when the value is not an object or has no such member.
std::string member_text(const nlohmann::json& object, const std::string& key);

// The account name a lookup reply names: Dropbox and Google "email", Box "login", OneDrive the
// drive's "id", or "<owner.user.displayName>(<id>)" when the drive has owner.user.
std::string account_name(const std::string& service, const nlohmann::json& lookup);

// OneDrive for Business and SharePoint: the tenant from the root site's address ("value").
// OneDrive for Business takes the host up to its first "." ("contoso" of contoso.sharepoint.com),
// SharePoint the whole address. Nothing when the address is not an absolute URL with a host.
std::optional<std::string> graph_tenant(const std::string& service, const nlohmann::json& lookup);

}  // namespace fm::oauth
