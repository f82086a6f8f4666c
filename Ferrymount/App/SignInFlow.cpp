#include "Ferrymount/App/SignInFlow.h"

#include <QMessageBox>
#include <QWidget>

#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/Preferences/SignInSheet.h"
#include "Ferrymount/SignIn/LoopbackReceiver.h"
#include "Ferrymount/SignIn/OAuthModel.h"
#include "Ferrymount/UI/Workspace.h"
#include "platform/settings.h"
#ifdef FERRYMOUNT_SIGNIN_VIEW
#include "Ferrymount/SignIn/OAuthView.h"
#endif

namespace ferrymount::app {

void fillSignedInDrive(Drive& drive, const signin::OAuthModel& model) {
  const DriveType type = drive.type();
  if (type == DriveType::sharepoint) {
    drive.setServer(model.o365Tenant());
    drive.setUsername(model.o365Tenant());
  } else if (type == DriveType::onedrivebusiness) {
    // The tenant's personal sites live on "<tenant>-my." under the SharePoint Online domain.
    const QString personal = "https://" + model.o365Tenant() + "-my." +
                             QString::fromStdString(fm::settings::service("microsoft.sharepoint_domain"));
    drive.setServer(personal + "/_api/v2.0/me");
    drive.setUsername(personal);
  } else if (type == DriveType::box || type == DriveType::dropbox || type == DriveType::gcloud ||
             type == DriveType::gdrive || type == DriveType::onedrive) {
    drive.setServer(type.typeServer());
    drive.setUsername(model.username());
  }
  drive.setPassword(model.refreshToken());
  drive.setAccessToken(model.accessToken());
  drive.setDirty(true);
  drive.generateID();
}

SignInFlow::SignInFlow(Store& store, QObject* parent)
    : QObject(parent),
      store_(store),
      model_(std::make_unique<signin::OAuthModel>()),
      receiver_(std::make_unique<signin::LoopbackReceiver>(model_.get())) {
#ifdef FERRYMOUNT_SIGNIN_VIEW
  pageFactory_ = [](signin::OAuthModel* model, QWidget* parent) -> QWidget* {
    return new signin::OAuthView(model, parent);
  };
#endif
  connect(model_.get(), &signin::OAuthModel::refreshTokenChanged, this, &SignInFlow::tokensArrived);
  connect(model_.get(), &signin::OAuthModel::failureChanged, this, [this](const QString& failure) {
    if (!failure.isEmpty()) fail(failure);
  });
  // The sign-in page's "Done" ends the sign-in, and with it the sheet.
  connect(model_.get(), &signin::OAuthModel::showOAuthSheetChanged, this, [this](bool show) {
    if (!show && sheet_ && sheet_->isVisible()) sheet_->reject();
  });
}

// The receiver goes first: its thread hands redirects to the model.
SignInFlow::~SignInFlow() {
  receiver_.reset();
  delete sheet_;
}

namespace {

// A sheet opens over the middle of its window (on a desktop that has not placed the window yet,
// the platform would put it at the screen's corner).
void openOver(QDialog* sheet, QWidget* window) {
  sheet->adjustSize();
  if (window && window->isVisible()) {
    sheet->move(window->geometry().center() - QPoint(sheet->width() / 2, sheet->height() / 2));
  }
  sheet->open();
}

}  // namespace

void SignInFlow::begin(Drive* drive, QWidget* window) {
  // An addition still open is given up for the new one: its state no longer serves.
  if (sheet_) {
    preferences::SignInSheet* old = sheet_;
    finish();
    old->deleteLater();
  }
  window_ = window;
  drive_ = drive;
  pending_ = drive->stableIdText();
  const DriveType type = drive->type();
  model_->beginSignIn(type.typeName());

  auto* sheet = new preferences::SignInSheet(store_, window);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  connect(sheet, &preferences::SignInSheet::saved, this, [this](const QString& id) {
    finish();
    emit driveSaved(id);
  });
  // Closed before Save: nothing was stored, and nothing is.
  connect(sheet, &QDialog::rejected, this, [this, sheet] {
    if (sheet_ != sheet) return;
    finish();
    emit cancelled();
  });

  const QString service = signin::OAuthModel::displayName(type.typeName());
  if (signin::OAuthModel::usesLoopback(type.typeName())) {
    sheet->showWaiting(type.rawValue());
    openOver(sheet, window);
    // The redirect must find the receiver listening: a browser faster than the receiver would
    // lose the code.
    receiver_->stop();
    QString error;
    if (!receiver_->start(&error)) {
      fail(QString("Signing in to %1 failed: %2").arg(service, error));
      return;
    }
    if (!ui::Workspace::shared().openUrl(model_->authURL())) {
      fail(QString("Signing in to %1 failed: the browser could not be opened.").arg(service));
    }
    return;
  }
  if (model_->authURL().isEmpty()) {
    // No sign-in: the settings are typed in the editor.
    sheet->showEditor(drive);
    openOver(sheet, window);
    return;
  }
  if (!pageFactory_) {
    openOver(sheet, window);
    fail(QString("Signing in to %1 needs the sign-in window, which this build lacks.").arg(service));
    return;
  }
  sheet->showSignInPage(pageFactory_(model_.get(), sheet));
  openOver(sheet, window);
}

void SignInFlow::tokensArrived(const QString& refreshToken) {
  if (refreshToken.isEmpty() || pending_.isEmpty() || !sheet_) return;
  if (!drive_ || store_.newDrive() != drive_) {
    // Another addition has taken the drive's place: the tokens have nowhere to go.
    fail("The sign-in ended after its drive was given up.");
    return;
  }
  if (model_->username().isEmpty() && model_->o365Tenant().isEmpty()) {
    fail(QString("Signing in to %1 failed: the service named no account.")
             .arg(signin::OAuthModel::displayName(drive_->type().typeName())));
    return;
  }
  receiver_->stop();
  fillSignedInDrive(*drive_, *model_);
  Logger::shared().info("Drive signed in", {{"type", drive_->type().typeName().toStdString()}});
  sheet_->showEditor(drive_);
  emit signedIn(drive_);
}

void SignInFlow::fail(const QString& failure) {
  if (pending_.isEmpty()) return;
  QWidget* parent = window_;
  QPointer<preferences::SignInSheet> sheet = sheet_;
  finish();
  if (sheet) sheet->close();
  Logger::shared().warning(failure.toStdString());
  auto* box = new QMessageBox(QMessageBox::Warning, tr("Sign-in failed"), failure, QMessageBox::Ok, parent);
  box->setObjectName("signInFailure");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  emit signInFailed(failure);
}

void SignInFlow::finish() {
  pending_.clear();
  receiver_->stop();
  sheet_ = nullptr;
  model_->setShowOAuthSheet(false);
  store_.setShowOAuth(false);
}

}  // namespace ferrymount::app
