// The application's sign-in state for the drive kinds that authorize with OAuth 2 (box, dropbox,
// gcloud, gdrive, onedrive, onedrivebusiness, sharepoint): which kind is signing in, whether the
// sign-in sheet is up, the code the service sent back and what the code exchange published.
// One instance lives for the whole run; every write happens on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrymount::signin {

// The `state` a sign-in sends with its address (RFC 6749 10.12): only a redirect that brings it
// back is taken, and only once. Safe to use from the loopback receiver's thread.
class SignInGate {
 public:
  // A fresh random state for a new sign-in; any earlier one is forgotten.
  QString open();
  QString current() const;
  // True, and the state is used up, when `state` is the open one.
  bool take(const QString& state);

 private:
  mutable std::mutex mutex_;
  std::string state_;
};

// What a redirect brought back besides its state: the code, or the service's error.
struct Redirect {
  std::optional<QString> code;
  QString error;
};

struct OAuthModelOutcome;

class OAuthModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool showOAuthSheet READ showOAuthSheet WRITE setShowOAuthSheet NOTIFY showOAuthSheetChanged)

 public:
  explicit OAuthModel(QObject* parent = nullptr);
  // Waits for exchanges still running (each ends within about a minute).
  ~OAuthModel() override;

  bool showOAuthSheet() const { return showOAuthSheet_; }
  void setShowOAuthSheet(bool show);
  QString authCode() const { return authCode_; }
  // Stores the code and starts its exchange for the current kind (kinds without OAuth do nothing).
  void setAuthCode(const QString& code);
  QString refreshToken() const { return refreshToken_; }
  QString accessToken() const { return accessToken_; }
  QString username() const { return username_; }
  QString driveType() const { return driveType_; }
  void setDriveType(const QString& kind);
  QString o365Tenant() const { return o365Tenant_; }
  // Why the last sign-in failed, for the user; empty while none has.
  QString failure() const { return failure_; }

  // Per kind. authURL is empty for kinds without OAuth.
  QUrl authURL() const;
  QString redirectURI() const;
  QString scope() const;
  QString clientID() const;
  QString clientSecret() const;

  // What adding a connection does to the model: the kind, the sheet up, the previous result and
  // failure cleared, and a new state for the address.
  void beginSignIn(const QString& kind);
  SignInGate& gate() { return gate_; }
  // A redirect of the web view: taken when its state is the open one; the code then goes to
  // authCode, a service's error to failure. False when refused.
  bool acceptRedirect(const QString& state, const Redirect& redirect);
  // The second half of acceptRedirect, for a receiver that has taken the state itself.
  void deliver(const Redirect& redirect);
  // deliver() from another thread: the redirect is handed over on the main thread.
  void deliverLater(const Redirect& redirect);

  // The address the web view watches for ("https://<maker>/oauth") and the loopback one.
  static QString webRedirect();
  static QString loopbackRedirect();
  static bool usesLoopback(const QString& kind);
  static QString displayName(const QString& kind);

 signals:
  // Before any published value changes.
  void aboutToChange();
  void showOAuthSheetChanged(bool show);
  void authCodeChanged(const QString& code);
  void refreshTokenChanged(const QString& token);
  void accessTokenChanged(const QString& token);
  void usernameChanged(const QString& name);
  void driveTypeChanged(const QString& kind);
  void o365TenantChanged(const QString& tenant);
  void failureChanged(const QString& failure);
  // A sign-in has come back: the application comes to the front.
  void activationRequested();

 private:
  using Outcome = OAuthModelOutcome;
  Q_INVOKABLE void publishOutcomes();
  Q_INVOKABLE void deliverRedirects();
  static Outcome exchange(const QString& kind, const QString& code, const QString& redirect);
  void publish(const Outcome& outcome);
  void setFailure(const QString& failure);

  bool showOAuthSheet_ = false;
  QString authCode_;
  QString refreshToken_;
  QString accessToken_;
  QString username_;
  QString driveType_ = QStringLiteral("onedrive");
  QString o365Tenant_;
  QString failure_;
  SignInGate gate_;
  // Takes what the worker threads queued for the main thread, under outcomesMutex_.
  template <class T>
  std::vector<T> takeQueued(std::vector<T>& queue) {
    std::lock_guard<std::mutex> lock(outcomesMutex_);
    std::vector<T> ready;
    ready.swap(queue);
    return ready;
  }

  std::mutex outcomesMutex_;
  std::vector<Outcome> outcomes_;  // finished exchanges not yet published; guarded by outcomesMutex_
  std::vector<Redirect> redirects_;  // from the loopback receiver, not yet delivered; the same lock
  QThreadPool exchanges_;
};

}  // namespace ferrymount::signin
