#include "Ferrymount/SignIn/OAuthView.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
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
  // The service's page, or in its place why it could not be reached.
  pages_ = new QStackedWidget(this);
  pages_->setFixedSize(500, 700);
  layout->addWidget(pages_);
  web_ = new SignInWebView(model, pages_);
  web_->setObjectName("signInWebView");
  pages_->addWidget(web_);
  unreachable_ = new QWidget(pages_);
  unreachable_->setObjectName("signInUnreachable");
  auto* unreachableLayout = new QVBoxLayout(unreachable_);
  unreachableLayout->setContentsMargins(40, 40, 40, 40);
  unreachableLayout->addStretch(1);
  auto* headline = new QLabel(tr("The sign-in page could not be reached"), unreachable_);
  headline->setObjectName("signInUnreachableTitle");
  headline->setAlignment(Qt::AlignCenter);
  headline->setWordWrap(true);
  QFont large = headline->font();
  large.setPointSizeF(large.pointSizeF() * 1.3);
  large.setWeight(QFont::DemiBold);
  headline->setFont(large);
  unreachableLayout->addWidget(headline);
  unreachableReason_ = new QLabel(unreachable_);
  unreachableReason_->setObjectName("signInUnreachableReason");
  unreachableReason_->setTextFormat(Qt::PlainText);
  unreachableReason_->setAlignment(Qt::AlignCenter);
  unreachableReason_->setWordWrap(true);
  unreachableLayout->addWidget(unreachableReason_);
  unreachableLayout->addStretch(2);
  pages_->addWidget(unreachable_);
  connect(web_->page(), &QWebEnginePage::loadingChanged, this, &OAuthView::loadingChanged);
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

namespace {

// Why a page could not be loaded, in words a user reads.
QString unreachableReason(const QWebEngineLoadingInfo& info) {
  const QString host = info.url().host();
  QString why;
  switch (info.errorCode()) {
    case -105:  // the name is not resolved
    case -137:  // the name's look-up failed
      why = QCoreApplication::translate("OAuthView",
                                        "The name %1 could not be looked up: this computer may have no network "
                                        "connection, or the name is unknown.")
                .arg(host);
      break;
    case -106:  // no network
      why = QCoreApplication::translate("OAuthView", "This computer is not connected to a network.");
      break;
    case -102:
      why = QCoreApplication::translate("OAuthView", "%1 refused the connection.").arg(host);
      break;
    case -7:
    case -118:
      why = QCoreApplication::translate("OAuthView", "%1 did not answer in time.").arg(host);
      break;
    default:
      if (info.errorDomain() == QWebEngineLoadingInfo::CertificateErrorDomain) {
        why = QCoreApplication::translate("OAuthView", "The identity of %1 could not be verified.").arg(host);
      } else if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        why = QCoreApplication::translate("OAuthView", "%1 answered with status %2.").arg(host).arg(info.errorCode());
      } else {
        why = QCoreApplication::translate("OAuthView", "The connection to %1 failed.").arg(host);
      }
  }
  // The engine's own name for the error, for whoever looks into it.
  return info.errorString().isEmpty() ? why : why + " (" + info.errorString() + ")";
}

}  // namespace

void OAuthView::loadingChanged(const QWebEngineLoadingInfo& info) {
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
    pages_->setCurrentWidget(web_);
    return;
  }
  // A load the sheet itself ended (the redirect that brings the code) is no failure.
  constexpr int aborted = -3;
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || info.errorCode() == aborted) return;
  const QString why = unreachableReason(info);
  // Host and reason only: the address may carry this sign-in's state.
  Logger::shared().warning("The sign-in page could not be reached: " + why.toStdString());
  unreachableReason_->setText(why);
  pages_->setCurrentWidget(unreachable_);
}

void OAuthView::webEngineStopped(const QString& why) {
  // Only a sign-in that comes back to this application through its loopback address can finish
  // in the browser; the others send the code to the maker's page, which nothing here receives.
  const bool browserCanFinish = OAuthModel::usesLoopback(model_->driveType()) && !model_->authURL().isEmpty();
  QString text = tr("The sign-in window cannot show the service's page: its web engine process %1.").arg(why);
  if (browserCanFinish) text += ' ' + tr("You can sign in with the browser instead.");
  Logger::shared().warning(text.toStdString());
  failure_->setText(text);
  failure_->setVisible(true);
  browser_->setVisible(browserCanFinish);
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
