/*
 * Runs OAuth sign-ins for the cloud drive kinds. SignInGate holds one random state per sign-in:
 * beginSignIn opens it, authURL sends it out, and a redirect is delivered only if take() matches
 * it, once. A delivered code goes to setAuthCode, which runs exchange on a worker: a token
 * request, then an account lookup, turned into an Outcome. Outcomes and redirects from other
 * threads are queued under outcomesMutex_. Queued calls to publishOutcomes and deliverRedirects
 * then update the properties and emit their signals on the model's thread.
 */
#include "Ferrymount/SignIn/OAuthModel.h"

#include <QMetaObject>
#include <QHash>
#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include "Ferrymount/Logger.h"
#include "oauth/CodeExchange.h"
#include "platform/settings.h"

namespace ferrymount::signin {

namespace {

using json = nlohmann::json;

// A setting's value; a broken settings file is logged and gives "" (the sign-in then fails
// visibly instead of taking the application down).
QString setting(const std::string& key) {
  // get may throw for a broken file; any std::exception is caught, so callers see an empty string
  // instead.
  try {
    return QString::fromStdString(fm::settings::get(key));
  } catch (const std::exception& e) {
    Logger::shared().error(e.what());
    return {};
  }
}

// "maker.web" reads the setting "service.maker.web".
QString service(const std::string& role) { return setting("service." + role); }

bool microsoft(const QString& kind) {
  // These three kinds sign in through Microsoft.
  return kind == "onedrive" || kind == "onedrivebusiness" || kind == "sharepoint";
}

bool google(const QString& kind) { return kind == "gdrive" || kind == "gcloud"; }

bool signsIn(const QString& kind) {
  return microsoft(kind) || google(kind) || kind == "box" || kind == "dropbox";
}

// "onedrivebusiness" gives "onedrive" and "gcloud" gives "google"; an unknown kind gives empty,
// for which clientID and clientSecret read no setting.
QString clientName(const QString& kind) {
  if (google(kind)) return "google";
  if (kind == "sharepoint") return "sharepoint";
  if (microsoft(kind)) return "onedrive";
  if (kind == "box" || kind == "dropbox") return kind;
  return {};
}

// Token values of a JSON reply that must not reach the log.
json masked(json body) {
  // body is a copy, so the caller's reply keeps its tokens.
  if (body.is_object()) {
    for (const char* key : {"access_token", "refresh_token", "id_token"}) {
      if (body.contains(key)) body[key] = "********";
    }
  }
  return body;
}

// One request: the parsed body, or an empty object after any failure, which is logged and,
// for the user, described in `reason`.
json perform(const fm::oauth::Request& request, std::string& reason) {
  const fm::oauth::Reply reply = fm::oauth::send(request);
  // No answer at all: the error text goes both into the log and into the reason.
  if (!reply.answered) {
    Logger::shared().error("Error making request: " + reply.error);
    reason = "the service could not be reached (" + reply.error + ")";
    return json::object();
  }
  // Any status outside 200–299 is a refusal. The body is logged with its tokens masked, and its
  // "error" member, when member_text finds text, follows the status in the reason.
  if (reply.status < 200 || reply.status > 299) {
    Logger::shared().warning("Received non-success response with status " + std::to_string(reply.status));
    json body = json::parse(reply.body, nullptr, false);
    std::string said;
    if (!body.is_discarded()) {
      std::string members;
      if (body.is_object()) {
        const json shown = masked(body);
        for (const auto& [key, value] : shown.items()) {
          // Members are joined as "key: value" with ", ", each value in its JSON form.
          members += (members.empty() ? "" : ", ") + key + ": " + value.dump();
        }
      } else {
        members = body.dump();
      }
      Logger::shared().warning("Response body: " + members);
      said = fm::oauth::member_text(body, "error");
    }
    reason = "the service refused the request (status " + std::to_string(reply.status) +
             (said.empty() ? "" : ", " + said) + ")";
    return json::object();
  }
  // A success must also carry the content type application/json.
  if (reply.mime_type != "application/json") {
    Logger::shared().error("Response was not JSON.");
    reason = "the service's answer was not JSON";
    return json::object();
  }
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) {
    Logger::shared().error("Error making request: the response body is not valid JSON");
    reason = "the service's answer was not JSON";
    return json::object();
  }
  return body;
}

}  // namespace

QString SignInGate::open() {
  // Three 64-bit words from the system generator make 24 bytes, which base64url gives as exactly
  // 32 characters with no padding.
  const quint64 words[3] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64(),
                            QRandomGenerator::system()->generate64()};
  const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
  const QString state = QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  // Locked because take() runs on the loopback server's thread.
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state.toStdString();
  return state;
}

QString SignInGate::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return QString::fromStdString(state_);
}

bool SignInGate::take(const QString& state) {
  const std::string given = state.toStdString();
  std::lock_guard<std::mutex> lock(mutex_);
  // A cleared or never-opened gate refuses every state, and a length mismatch refuses without
  // comparing.
  if (state_.empty() || given.size() != state_.size()) return false;
  unsigned char diff = 0;
  // Every byte is compared whatever the first difference, so the time taken does not reveal how
  // much of the state matched.
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ state_[i]);
  if (diff != 0) return false;
  // Clearing makes the state good for one redirect only, so a replay is refused.
  state_.clear();
  return true;
}

struct OAuthModelOutcome {
  bool publish = true;  // false: nothing but the failure is published
  // True for the Graph kinds whose account is a tenant: every Microsoft kind but "onedrive".
  bool tenantKind = false;
  QString account;      // username, or o365Tenant for the Graph kinds
  QString accessToken;
  QString refreshToken;
  QString failure;
};

// Opens a state at once, so the gate holds one even before beginSignIn.
OAuthModel::OAuthModel(QObject* parent) : QObject(parent) { gate_.open(); }

// Each running exchange uses this model, so the destructor waits for all of them.
OAuthModel::~OAuthModel() { exchanges_.waitForDone(); }

void OAuthModel::setShowOAuthSheet(bool show) {
  // Unchanged value: no signals at all, not even aboutToChange.
  if (show == showOAuthSheet_) return;
  emit aboutToChange();
  showOAuthSheet_ = show;
  emit showOAuthSheetChanged(show);
}

void OAuthModel::setDriveType(const QString& kind) {
  emit aboutToChange();
  driveType_ = kind;
  emit driveTypeChanged(kind);
}

void OAuthModel::setFailure(const QString& failure) {
  // Same text: no signal.
  if (failure == failure_) return;
  failure_ = failure;
  emit failureChanged(failure);
}

void OAuthModel::setAuthCode(const QString& code) {
  emit aboutToChange();
  authCode_ = code;
  emit authCodeChanged(code);
  // The exchange takes what this sign-in is now; later changes on this thread do not reach it.
  const QString kind = driveType_;
  // Kinds that do not sign in keep the code but start no exchange.
  if (!signsIn(kind)) return;
  const QString redirect = redirectURI();
  exchanges_.start([this, kind, code, redirect] {
    Outcome outcome = exchange(kind, code, redirect);
    {
      std::lock_guard<std::mutex> lock(outcomesMutex_);
      // Outcomes of parallel exchanges line up here in the order they finish.
      outcomes_.push_back(std::move(outcome));
    }
    // Queued by name: the outcome itself travels under our own lock, not inside the event.
    QMetaObject::invokeMethod(this, "publishOutcomes", Qt::QueuedConnection);
  });
}

void OAuthModel::publishOutcomes() {
  // Runs on the model's thread and publishes each outcome takeQueued hands over, in that order.
  for (const Outcome& outcome : takeQueued(outcomes_)) publish(outcome);
}

OAuthModelOutcome OAuthModel::exchange(const QString& kind, const QString& code, const QString& redirect) {
  const std::string service = kind.toStdString();
  Outcome outcome;
  std::string tokenReason, lookupReason;
  json tokens, lookup;
  try {
    // A failed token request still yields an empty object, so the lookup below runs without tokens
    // and reports a reason of its own.
    tokens = perform(fm::oauth::token_request(service, code.toStdString(), redirect.toStdString()), tokenReason);
    // The lookup goes out whatever the token reply was.
    lookup = perform(fm::oauth::account_request(service, tokens), lookupReason);
  } catch (const std::exception& e) {  // a settings file that cannot be read
    Logger::shared().error(e.what());
    tokenReason = e.what();
  }
  const QString name = displayName(kind);
  // For onedrivebusiness and sharepoint the account is the tenant from the lookup; without a
  // tenant, nothing but the failure is published.
  if (microsoft(kind) && kind != "onedrive") {
    outcome.tenantKind = true;
    const std::optional<std::string> tenant = fm::oauth::graph_tenant(service, lookup);
    if (!tenant) {
      outcome.publish = false;
      // The earliest failure is reported: the token reason, then the lookup reason, then the
      // default.
      const std::string reason = !tokenReason.empty() ? tokenReason : !lookupReason.empty()
                                                                         ? lookupReason
                                                                         : "the service named no SharePoint site";
      outcome.failure = QString("Signing in to %1 failed: %2.").arg(name, QString::fromStdString(reason));
      return outcome;
    }
    outcome.account = QString::fromStdString(*tenant);
  } else {
    outcome.account = QString::fromStdString(fm::oauth::account_name(service, lookup));
  }
  outcome.accessToken = QString::fromStdString(fm::oauth::member_text(tokens, "access_token"));
  outcome.refreshToken = QString::fromStdString(fm::oauth::member_text(tokens, "refresh_token"));
  // For the other kinds the outcome is published even with a failure; a missing refresh token
  // counts as a failure only when the token request itself succeeded.
  if (!tokenReason.empty()) {
    outcome.failure = QString("Signing in to %1 failed: %2.").arg(name, QString::fromStdString(tokenReason));
  } else if (outcome.refreshToken.isEmpty()) {
    outcome.failure = QString("Signing in to %1 failed: the service sent no refresh token.").arg(name);
  }
  return outcome;
}

void OAuthModel::publish(const Outcome& outcome) {
  emit aboutToChange();
  // The failure is set first, so it is cleared on success and still shown when nothing else is
  // published.
  setFailure(outcome.failure);
  if (!outcome.publish) return;
  if (outcome.tenantKind) {
    o365Tenant_ = outcome.account;
    emit o365TenantChanged(o365Tenant_);
  } else {
    username_ = outcome.account;
    emit usernameChanged(username_);
  }
  accessToken_ = outcome.accessToken;
  emit accessTokenChanged(accessToken_);
  // Last: observers of the refresh token find the account and access token in place.
  refreshToken_ = outcome.refreshToken;
  emit refreshTokenChanged(refreshToken_);
  // Emitted last, after every field is in place.
  emit activationRequested();
}

void OAuthModel::beginSignIn(const QString& kind) {
  emit aboutToChange();
  // The kind is set before the new state and the cleared fields, so observers of those changes see
  // the new kind.
  driveType_ = kind;
  emit driveTypeChanged(kind);
  // A new state: from now on, a redirect carrying an earlier sign-in's state is refused.
  gate_.open();
  setShowOAuthSheet(true);
  refreshToken_.clear();
  emit refreshTokenChanged(refreshToken_);
  username_.clear();
  emit usernameChanged(username_);
  o365Tenant_.clear();
  emit o365TenantChanged(o365Tenant_);
  setFailure({});
}

bool OAuthModel::acceptRedirect(const QString& state, const Redirect& redirect) {
  // take() clears the state on a match, so this redirect is accepted only once.
  if (!gate_.take(state)) {
    Logger::shared().warning("A sign-in redirect without this sign-in's state was refused");
    return false;
  }
  deliver(redirect);
  return true;
}

void OAuthModel::deliverLater(const Redirect& redirect) {
  {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    // Called from the loopback server's thread; the redirect waits under the lock and is delivered
    // on the model's thread.
    redirects_.push_back(redirect);
  }
  // Queued by name, like publishOutcomes.
  QMetaObject::invokeMethod(this, "deliverRedirects", Qt::QueuedConnection);
}

void OAuthModel::deliverRedirects() {
  for (const Redirect& redirect : takeQueued(redirects_)) deliver(redirect);
}

void OAuthModel::deliver(const Redirect& redirect) {
  // Any code that is present, even an empty one, starts the exchange.
  if (redirect.code) {
    setAuthCode(*redirect.code);
    return;
  }
  // The service sent the user back without a code (declined, or an error of its own).
  emit aboutToChange();
  // For Dropbox with error "access_denied" this reads "Signing in to Dropbox failed: the service
  // answered access_denied."
  setFailure(QString("Signing in to %1 failed: %2.")
                 .arg(displayName(driveType_), redirect.error.isEmpty() ? QString("the service sent no code")
                                                                        : "the service answered " + redirect.error));
}

QString OAuthModel::webRedirect() { return service("maker.web") + "/oauth"; }

QString OAuthModel::loopbackRedirect() { return setting("oauth.loopback_redirect"); }

// Dropbox and both Google kinds return to the local receiver; every other kind returns to the web
// redirect.
bool OAuthModel::usesLoopback(const QString& kind) { return kind == "dropbox" || google(kind); }

QString OAuthModel::displayName(const QString& kind) {
  static const QHash<QString, QString> names = {
      {"box", "Box"},           {"dropbox", "Dropbox"},         {"gcloud", "Google Cloud Storage"},
      {"gdrive", "Google Drive"}, {"onedrive", "OneDrive"}, {"onedrivebusiness", "OneDrive for Business"},
      {"sharepoint", "SharePoint"}};
  // An unknown kind is shown as itself: "s3" stays "s3".
  return names.value(kind, kind);
}

QString OAuthModel::redirectURI() const { return usesLoopback(driveType_) ? loopbackRedirect() : webRedirect(); }

QString OAuthModel::scope() const {
  if (!google(driveType_)) return {};
  const QString api = service("google.api");
  // gcloud asks for storage control and gdrive for the drive; both add the email and profile
  // scopes.
  const QString first = driveType_ == "gcloud" ? "/auth/devstorage.full_control" : "/auth/drive";
  const QString joined = api + first + " " + api + "/auth/userinfo.email " + api + "/auth/userinfo.profile";
  // The URL-host-allowed set: "/" and " " are encoded, ":" stays.
  return QString::fromLatin1(QUrl::toPercentEncoding(joined, "!$&'()*+,;=:[]"));
}

QString OAuthModel::clientID() const {
  const QString client = clientName(driveType_);
  // "sharepoint" reads the setting "oauth.sharepoint.client_id".
  return client.isEmpty() ? QString() : setting(("oauth." + client + ".client_id").toStdString());
}

QString OAuthModel::clientSecret() const {
  const QString client = clientName(driveType_);
  // Microsoft kinds get no secret, and neither do unknown kinds.
  if (client.isEmpty() || microsoft(driveType_)) return {};
  return setting(("oauth." + client + ".client_secret").toStdString());
}

QUrl OAuthModel::authURL() const {
  const QString kind = driveType_;
  QString text;
  if (kind == "box") {
    // The client secret stays out of the address: it belongs in the token request only.
    text = service("box.account") + "/api/oauth2/authorize?response_type=code&client_id=" + clientID() +
           "&redirect_uri=" + redirectURI();
  } else if (kind == "dropbox") {
    // token_access_type=offline asks Dropbox for a refresh token, which exchange requires.
    text = service("dropbox.web") + "/oauth2/authorize?response_type=code&token_access_type=offline&client_id=" +
           clientID() + "&redirect_uri=" + redirectURI();
  } else if (google(kind)) {
    // access_type=offline with a forced approval prompt asks Google for a refresh token on this
    // sign-in.
    text = service("google.accounts") +
           "/o/oauth2/v2/auth?response_type=code&approval_prompt=force&access_type=offline&client_id=" + clientID() +
           "&redirect_uri=" + redirectURI() + "&scope=" + scope();
  } else if (microsoft(kind)) {
    // The resource is fully percent-encoded, ':' and '/' included, because it sits inside the
    // query.
    text = service("microsoft.login") + "/common/oauth2/authorize?prompt=login&resource=" +
           QString::fromLatin1(QUrl::toPercentEncoding(service("microsoft.graph"))) +
           "&response_type=code&client_id=" + clientID() + "&redirect_uri=" + redirectURI();
  } else {
    return {};
  }
  // The state goes last and unencoded; base64url characters need no escaping.
  text += "&state=" + gate_.current();
  const QUrl url(text, QUrl::StrictMode);
  // Text that does not parse in strict mode gives an empty URL, the same result as an unknown
  // kind.
  if (!url.isValid()) return {};
  // The query is left out of the log: it carries this sign-in's state.
  Logger::shared().debug(url.toString(QUrl::RemoveQuery).toStdString());
  return url;
}

}  // namespace ferrymount::signin
