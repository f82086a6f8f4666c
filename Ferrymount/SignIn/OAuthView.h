// The sign-in sheet for the services that send their code to the maker's redirect page (Box and
// the Microsoft kinds): the service's pages in an embedded web view, and "Done". The view
// recognises the service's redirect to that page, hands the code to the model and never loads
// the page itself. Each sheet browses with a profile of its own kept only in memory, so nothing
// of one sign-in (cookies, cache, storage) reaches the next.
#pragma once

#include <QDialog>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QWebEngineLoadingInfo;
class QWebEngineProfile;

namespace ferrymount::signin {

class OAuthModel;

// The query of a URL as name -> value, percent escapes decoded, "+" kept; a later item replaces
// an earlier one of the same name; a bare name counts as an empty value.
QMap<QString, QString> params(const QUrl& url);

// The application name the web view adds to the engine's user agent.
QString userAgentSuffix(const QString& version);

class SignInPage : public QWebEnginePage {
  Q_OBJECT

 public:
  SignInPage(QWebEngineProfile* profile, OAuthModel* model, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  OAuthModel* model_;
  QString prefix_;
};

class SignInWebView : public QWebEngineView {
  Q_OBJECT

 public:
  explicit SignInWebView(OAuthModel* model, QWidget* parent = nullptr);
  ~SignInWebView() override;
  QWebEngineProfile* signInProfile() const { return profile_; }

 private:
  QWebEngineProfile* profile_;
  SignInPage* page_;
};

class OAuthView : public QWidget {
  Q_OBJECT

 public:
  explicit OAuthView(OAuthModel* model, QWidget* parent = nullptr);
  SignInWebView* webView() const { return web_; }

 private:
  // The web engine's page process could not start or ended: the view says why and, for a kind
  // whose sign-in comes back through the loopback address, offers the same sign-in page in the
  // browser; the application goes on.
  void webEngineStopped(const QString& why);
  // A page that could not be loaded is replaced by what went wrong, in the sheet's words.
  void loadingChanged(const QWebEngineLoadingInfo& info);

  OAuthModel* model_;
  QStackedWidget* pages_;
  SignInWebView* web_;
  QWidget* unreachable_;
  QLabel* unreachableReason_;
  QLabel* failure_;
  QPushButton* browser_;
  QPushButton* done_;
};

// The window-modal sheet that holds an OAuthView while the model's showOAuthSheet is true.
class OAuthSheet : public QDialog {
  Q_OBJECT

 public:
  explicit OAuthSheet(OAuthModel* model, QWidget* parent = nullptr);
  OAuthView* view() const { return view_; }

 private:
  OAuthView* view_;
};

}  // namespace ferrymount::signin
