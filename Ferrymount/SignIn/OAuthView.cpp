#include "Ferrymount/SignIn/OAuthView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>

#include "Ferrymount/Logger.h"
#include "Ferrymount/SignIn/OAuthModel.h"
#include "Ferrymount/UI/Workspace.h"

namespace ferrymount::signin {

QMap<QString, QString> params(const QUrl& url) {
  QMap<QString, QString> result;
  if (!url.isValid() || !url.hasQuery()) return result;
  // QUrlQuery leaves "+" as it is: a "+" in a code stays a "+".
  const QUrlQuery query(url);
  for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) result.insert(name, value);
  return result;
}

QString userAgentSuffix(const QString& version) {
  return "Ferrymount v" + (version.isEmpty() ? QStringLiteral("0.0.0") : version) + " macOS";
}

SignInPage::SignInPage(QWebEngineProfile* profile, OAuthModel* model, QObject* parent)
    : QWebEnginePage(profile, parent), model_(model), prefix_(OAuthModel::webRedirect()) {}

bool SignInPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  Q_UNUSED(isMainFrame);
  // A service's redirect (server or script), a typed or programmatic load and a form are
  // examined; a link the user follows, history moves and reloads are not.
  if (type != NavigationTypeRedirect && type != NavigationTypeOther && type != NavigationTypeTyped &&
      type != NavigationTypeFormSubmitted) {
    return true;
  }
  if (url.isEmpty()) return true;
  if (!url.toString(QUrl::FullyEncoded).startsWith(prefix_)) return true;
  const QMap<QString, QString> query = params(url);
  Redirect redirect;
  if (query.contains("code")) redirect.code = query.value("code");
  redirect.error = query.value("error");
  model_->acceptRedirect(query.value("state"), redirect);
  // Never loaded: the code stays out of the maker's page and its logs.
  return false;
}

SignInWebView::SignInWebView(OAuthModel* model, QWidget* parent) : QWebEngineView(parent) {
  // No storage name: the profile is off the record and ends with this view.
  profile_ = new QWebEngineProfile(this);
  profile_->setHttpUserAgent(profile_->httpUserAgent() + " " +
                             userAgentSuffix(QString::fromLatin1(FERRYMOUNT_VERSION)));
  page_ = new SignInPage(profile_, model, this);
  setPage(page_);
  connect(page_, &QWebEnginePage::loadingChanged, this, [](const QWebEngineLoadingInfo& info) {
    // The error alone: the address may carry a code.
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
      Logger::shared().warning(info.errorString().toStdString());
    }
  });
  const QUrl address = model->authURL();
  if (!address.isEmpty()) load(address);
}

SignInWebView::~SignInWebView() {
  // The page goes before its profile.
  setPage(nullptr);
  delete page_;
}

OAuthView::OAuthView(OAuthModel* model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("oauthView");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  web_ = new SignInWebView(model, this);
  web_->setObjectName("signInWebView");
  web_->setFixedSize(500, 700);
  layout->addWidget(web_);
  failure_ = new QLabel(model->failure(), this);
  failure_->setObjectName("signInFailure");
  failure_->setTextFormat(Qt::PlainText);
  failure_->setWordWrap(true);
  failure_->setContentsMargins(10, 10, 10, 0);
  failure_->setStyleSheet("color: #b3261e;");
  failure_->setVisible(!model->failure().isEmpty());
  layout->addWidget(failure_);
  connect(model, &OAuthModel::failureChanged, failure_, [this](const QString& text) {
    failure_->setText(text);
    failure_->setVisible(!text.isEmpty());
  });
  browser_ = new QPushButton(tr("Sign In with the Browser"), this);
  browser_->setObjectName("browserSignInButton");
  browser_->setVisible(false);
  connect(browser_, &QPushButton::clicked, this, [this] { ui::Workspace::shared().openUrl(model_->authURL()); });
  connect(web_->page(), &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            if (status == QWebEnginePage::NormalTerminationStatus) return;
            const QString why = status == QWebEnginePage::KilledTerminationStatus
                                    ? tr("was ended")
                                    : tr("stopped with status %1").arg(exitCode);
            webEngineStopped(why);
          });
  done_ = new QPushButton(tr("Done"), this);
  done_->setObjectName("doneButton");
  done_->setDefault(true);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 10, 10, 10);
  row->addStretch();
  row->addWidget(browser_);
  row->addWidget(done_);
  row->addStretch();
  layout->addLayout(row);
  connect(done_, &QPushButton::clicked, model, [model] { model->setShowOAuthSheet(!model->showOAuthSheet()); });
}

void OAuthView::webEngineStopped(const QString& why) {
  const QString text =
      tr("The sign-in window cannot show the service's page: its web engine process %1. "
         "You can sign in with the browser instead.")
          .arg(why);
  Logger::shared().warning(text.toStdString());
  failure_->setText(text);
  failure_->setVisible(true);
  browser_->setVisible(!model_->authURL().isEmpty());
}

OAuthSheet::OAuthSheet(OAuthModel* model, QWidget* parent) : QDialog(parent) {
  setObjectName("oauthSheet");
  setWindowTitle(tr("Sign In"));
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new OAuthView(model, this);
  layout->addWidget(view_);
  connect(model, &OAuthModel::showOAuthSheetChanged, this, [this](bool show) {
    if (!show) close();
  });
}

}  // namespace ferrymount::signin
