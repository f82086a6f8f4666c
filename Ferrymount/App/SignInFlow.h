// The sign-in of a drive just added: the browser kinds (Dropbox, Google) get a fresh state, the
// loopback receiver listening before the browser is asked to open the address, and the address
// opened through the workspace; the sign-in-page kinds (Box, Microsoft) get the sign-in sheet.
// When the model publishes the tokens the drive gets the account as its user name and the refresh
// token goes to the keyring (never to the drive list), then the list is saved. A sign-in that
// fails or is cancelled takes the unsaved drive away again and says why.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "Ferrymount/Model/DriveType.h"

class QDialog;
class QWidget;

namespace ferrymount {
class Drive;
class Store;
}  // namespace ferrymount
namespace ferrymount::signin {
class LoopbackReceiver;
class OAuthModel;
}  // namespace ferrymount::signin

namespace ferrymount::app {

class SignInFlow : public QObject {
  Q_OBJECT

 public:
  // Builds the dialog a sign-in-page kind signs in with.
  using SheetFactory = std::function<QDialog*(signin::OAuthModel* model, QWidget* parent)>;
  // Takes a drive away by its engine id (the list is saved after).
  using Remover = std::function<void(const QString& stableId)>;

  SignInFlow(Store& store, Remover remove, QObject* parent = nullptr);
  ~SignInFlow() override;

  // Starts the sign-in of `drive`, which is in the drive list; `window` parents the sheet and
  // the failure message.
  void begin(Drive* drive, QWidget* window);

  signin::OAuthModel& model() { return *model_; }
  void setSheetFactory(SheetFactory factory) { sheetFactory_ = std::move(factory); }
  // The engine id of the drive whose sign-in runs; empty when none does.
  QString pending() const { return pending_; }

 signals:
  void signedIn(ferrymount::Drive* drive);
  // The text the user was shown; empty for a cancelled sign-in.
  void signInFailed(const QString& failure);

 private:
  void tokensArrived(const QString& refreshToken);
  void fail(const QString& failure);
  void finish();

  Store& store_;
  Remover remove_;
  std::unique_ptr<signin::OAuthModel> model_;
  std::unique_ptr<signin::LoopbackReceiver> receiver_;
  SheetFactory sheetFactory_;
  QPointer<QDialog> sheet_;
  QPointer<QWidget> window_;
  QString pending_;
};

}  // namespace ferrymount::app
