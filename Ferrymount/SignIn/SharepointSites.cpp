/*
 * Fetches the SharePoint sites a signed-in user can reach, renewing the access token once when the
 * site request is refused. fetchSharepointSites builds a site search on the credentials' resource
 * address and sends it through performOnce. On a 4xx answer it asks renew for new tokens using the
 * stored refresh token, then retries with the new bearer. Renewed credentials are returned in the
 * result along with the sites or the error, so the caller can store them even when the retry
 * fails. performOnce alone checks for https, sends the request and judges the status, MIME type
 * and JSON of the answer.
 */
#include "Ferrymount/SignIn/SharepointSites.h"

#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "Ferrymount/Logger.h"
#include "oauth/CodeExchange.h"
#include "platform/settings.h"

namespace ferrymount::signin {

namespace {

using nlohmann::json;

constexpr char kSharepointClient[] = "sharepoint";

// For a SharePoint account the username itself is the resource, and it is also the host the sites
// are asked from; otherwise the resource is the Graph service address from settings with a
// trailing slash.
QString resourceOf(const SharepointCredentials& c) {
  return c.sharepoint ? c.username : QString::fromStdString(fm::settings::service("microsoft.graph")) + "/";
}

struct Outcome {
  std::optional<json> body;
  QString error;
  // Stays 0 when the request was never answered or was refused before sending, so such failures
  // never trigger a renewal.
  long status = 0;
};

Outcome performOnce(const fm::oauth::Request& request) {
  Outcome out;
  // Every request here carries a token: none goes out without TLS.
  if (QUrl(QString::fromStdString(request.url)).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
    out.error = "The sites are asked for over https only, not at " + QString::fromStdString(request.url);
    return out;
  }
  const fm::oauth::Reply reply = fm::oauth::send(request);
  if (!reply.answered) {
    out.error = QString::fromStdString(reply.error);
    return out;
  }
  out.status = reply.status;
  // Any status outside 200..299 is an error; for example, a 401 leaves body empty and status 401,
  // which leads to one renewal.
  if (reply.status < 200 || reply.status > 299) {
    out.error = "Oops!! there is server error! " + QString::number(reply.status) + " from " +
                QString::fromStdString(request.url);
    return out;
  }
  // The type must equal "application/json" exactly; anything else puts the raw body text into the
  // error.
  if (reply.mime_type != "application/json") {
    out.error = "Invalid MIME type: " +
                (reply.mime_type.empty() ? QStringLiteral("no mime type specified") : QString::fromStdString(reply.mime_type)) +
                "! Response body: " + QString::fromStdString(reply.body);
    return out;
  }
  // Parsing without exceptions: a malformed body becomes a discarded value that is reported as an
  // error instead of throwing.
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) {
    out.error = QStringLiteral("The answer is not valid JSON");
    return out;
  }
  out.body = std::move(body);
  return out;
}

// New tokens for the credentials; none when there is no refresh token or the service gives none.
std::optional<SharepointCredentials> renew(const SharepointCredentials& c, QString& error) {
  if (c.refreshToken.isEmpty()) {
    Logger::shared().info("No refresh token available, skipping access token request for Sharepoint.");
    return std::nullopt;
  }
  fm::oauth::Request request;
  request.method = "POST";
  request.url = fm::settings::service("microsoft.login") + "/common/oauth2/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = fm::oauth::form_text(
      {{"client_id", fm::settings::get(std::string("oauth.") + kSharepointClient + ".client_id")},
       {"refresh_token", c.refreshToken.toStdString()},
       {"resource", resourceOf(c).toStdString()},
       {"grant_type", "refresh_token"}});
  const Outcome out = performOnce(request);
  if (!out.body) {
    error = out.error;
    return std::nullopt;
  }
  const std::string access = fm::oauth::member_text(*out.body, "access_token");
  const std::string refresh = fm::oauth::member_text(*out.body, "refresh_token");
  // Both tokens are required; if either is missing, the result is nullopt and error stays empty,
  // so the first refusal is what gets reported.
  if (access.empty() || refresh.empty()) return std::nullopt;
  SharepointCredentials next = c;
  next.accessToken = QString::fromStdString(access);
  next.refreshToken = QString::fromStdString(refresh);
  return next;
}

}  // namespace

SharepointFetch fetchSharepointSites(const SharepointCredentials& credentials) {
  SharepointFetch result;
  QUrl address(resourceOf(credentials));
  // setPath replaces whatever path the resource had, so only its scheme, host and port count.
  address.setPath(QStringLiteral("/_api/v2.0/sites"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("search"), QStringLiteral("*"));
  address.setQuery(query);
  fm::oauth::Request request;
  request.url = address.toString(QUrl::FullyEncoded).toStdString();
  request.headers = {{"Authorization", "Bearer " + credentials.accessToken.toStdString()},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  Outcome out = performOnce(request);
  // Only a 4xx answer is retried; an unanswered request (status 0) or a 5xx is reported as it is.
  if (!out.body && out.status >= 400 && out.status <= 499) {
    // One renewal and one more try; a renewal that gives nothing reports the first refusal.
    QString renewalError;
    if (auto renewed = renew(credentials, renewalError)) {
      result.renewed = renewed;
      // Index 0 is the Authorization header, because it comes first in the list above.
      request.headers[0].second = "Bearer " + renewed->accessToken.toStdString();
      out = performOnce(request);
    } else if (!renewalError.isEmpty()) {
      out.error = renewalError;
    }
  }
  if (!out.body) {
    result.error = out.error;
    return result;
  }
  // A body without "value", or one whose value is not an array, yields no sites and no error.
  const json& value = out.body->contains("value") ? (*out.body)["value"] : json::array();
  if (value.is_array()) {
    for (const json& s : value) {
      result.sites.append({QString::fromStdString(fm::oauth::member_text(s, "name")),
                           QString::fromStdString(fm::oauth::member_text(s, "title")),
                           QString::fromStdString(fm::oauth::member_text(s, "webUrl")),
                           QString::fromStdString(fm::oauth::member_text(s, "id"))});
    }
  }
  return result;
}

}  // namespace ferrymount::signin
