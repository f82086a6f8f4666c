#include "Ferrymount/App/SignInFlow.h"

#include <QDialog>
#include <QMessageBox>
#include <QWidget>

#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/SignIn/LoopbackReceiver.h"
#include "Ferrymount/SignIn/OAuthModel.h"
#include "Ferrymount/UI/Workspace.h"
#ifdef FERRYMOUNT_SIGNIN_VIEW
#include "Ferrymount/SignIn/OAuthView.h"
#endif

namespace ferrymount::app {

SignInFlow::SignInFlow(Store& store, Remover remove, QObject* parent)
    : QObject(parent),
      store_(store),
      remove_(std::move(remove)),
      model_(std::make_unique<signin::OAuthModel>()),
      receiver_(std::make_unique<signin::LoopbackReceiver>(model_.get())) {
#ifdef FERRYMOUNT_SIGNIN_VIEW
  sheetFactory_ = [](signin::OAuthModel* model, QWidget* parent) -> QDialog* {
    return new signin::OAuthSheet(model, parent);
  };
#endif
  connect(model_.get(), &signin::OAuthModel::refreshTokenChanged, this, &SignInFlow::tokensArrived);
  connect(model_.get(), &signin::OAuthModel::failureChanged, this, [this](const QString& failure) {
    if (!failure.isEmpty()) fail(failure);
  });
}

// The receiver goes first: its thread hands redirects to the model.
SignInFlow::~SignInFlow() { receiver_.reset(); }

void SignInFlow::begin(Drive* drive, QWidget* window) {
  // A sign-in still waiting is given up for the new one (its state no longer serves); its drive
  // stays in the list for the user to sign in again or remove.
  if (!pending_.isEmpty()) finish();
  window_ = window;
  pending_ = drive->stableIdText();
  const DriveType type = drive->type();
  model_->beginSignIn(type.typeName());

  if (signin::OAuthModel::usesLoopback(type.typeName())) {
    // The redirect must find the receiver listening: a browser faster than the receiver would
    // lose the code.
    receiver_->stop();
    QString error;
    if (!receiver_->start(&error)) {
      fail(QString("Signing in to %1 failed: %2").arg(signin::OAuthModel::displayName(type.typeName()), error));
      return;
    }
    if (!ui::Workspace::shared().openUrl(model_->authURL())) {
      fail(QString("Signing in to %1 failed: the browser could not be opened.")
               .arg(signin::OAuthModel::displayName(type.typeName())));
    }
    return;
  }

  if (!sheetFactory_) {
    fail(QString("Signing in to %1 needs the sign-in window, which this build lacks.")
             .arg(signin::OAuthModel::displayName(type.typeName())));
    return;
  }
  QDialog* sheet = sheetFactory_(model_.get(), window);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = sheet;
  // Closing the sheet before the tokens came is a cancelled sign-in.
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    if (sheet_ != sheet || pending_.isEmpty()) return;
    const QString cancelled = pending_;
    finish();
    remove_(cancelled);
    emit signInFailed({});
  });
  sheet->open();
}

void SignInFlow::tokensArrived(const QString& refreshToken) {
  if (refreshToken.isEmpty() || pending_.isEmpty()) return;
  Drive* drive = store_.findDrive(pending_);
  if (!drive) {
    // The drive was removed while its sign-in ran: the tokens have nowhere to go.
    finish();
    return;
  }
  const QString account = model_->username().isEmpty() ? model_->o365Tenant() : model_->username();
  if (account.isEmpty()) {
    fail(QString("Signing in to %1 failed: the service named no account.")
             .arg(signin::OAuthModel::displayName(drive->type().typeName())));
    return;
  }
  // The engine finds the token under (user name, server), as it finds every drive's password.
  if (KeyChain::save(account, drive->server(), refreshToken.toUtf8()) != 0) {
    fail("The sign-in could not be kept: the keyring did not take the token.");
    return;
  }
  // Saved as the editor saves: the drive being added is filled in and its copy takes the list's
  // place, with a record rebuilt from the new settings.
  Drive* source = drive;
  if (Drive* editing = store_.newDrive(); editing && *editing == *drive) source = editing;
  source->setUsername(account);
  source->setPassword(refreshToken);
  source->setAccessToken(model_->accessToken());
  auto* saved = new Drive(*source);
  QList<Drive*> drives = store_.drives();
  drives[*store_.findDriveIndex(pending_)] = saved;
  store_.setDrives(drives);
  drive->deleteLater();
  drive = saved;
  finish();
  if (!store_.saveFavorites()) Logger::shared().error("The signed-in drive could not be saved to the drive list");
  Logger::shared().info("Drive signed in", {{"type", drive->type().typeName().toStdString()}});
  emit signedIn(drive);
}

void SignInFlow::fail(const QString& failure) {
  if (pending_.isEmpty()) return;
  const QString failed = pending_;
  finish();
  remove_(failed);
  Logger::shared().warning(failure.toStdString());
  auto* box = new QMessageBox(QMessageBox::Warning, tr("Sign-in failed"), failure, QMessageBox::Ok, window_);
  box->setObjectName("signInFailure");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  emit signInFailed(failure);
}

void SignInFlow::finish() {
  pending_.clear();
  receiver_->stop();
  if (sheet_) {
    QDialog* sheet = sheet_;
    sheet_ = nullptr;
    model_->setShowOAuthSheet(false);
    sheet->close();
  }
}

}  // namespace ferrymount::app
