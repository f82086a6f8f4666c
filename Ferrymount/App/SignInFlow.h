// Adding a drive: the drive being added (the Store's new drive, in no list yet) is shown in the
// sign-in sheet. Kinds without OAuth go straight to its editor. The browser kinds (Dropbox,
// Google) get a fresh state, the loopback receiver listening before the browser is asked to open
// the address, and a waiting word in the sheet; the sign-in-page kinds (Box, Microsoft) get the
// service's page in the sheet. When the model publishes the tokens the drive gets its server,
// account and refresh token (its password, which the editor's Save puts into the keyring and
// never into the drive list) and the sheet shows the editor. Nothing is stored before Save; a
// sign-in that fails or is cancelled leaves the drive list as it was and says why.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "Ferrymount/Model/DriveType.h"
#include "Ferrymount/Preferences/SignInSheet.h"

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

// What a sign-in makes of the drive being added: server and user name by kind (a OneDrive for
// Business drive lives on the tenant's personal site, a SharePoint drive on its root site), the
// refresh token as its password, the access token, and a drive id from the new fields.
void fillSignedInDrive(Drive& drive, const signin::OAuthModel& model);

class SignInFlow : public QObject {
  Q_OBJECT

 public:
  // Builds the view of a service's sign-in page.
  using PageFactory = std::function<QWidget*(signin::OAuthModel* model, QWidget* parent)>;

  explicit SignInFlow(Store& store, QObject* parent = nullptr);
  ~SignInFlow() override;

  // Starts adding `drive` (the Store's new drive); `window` parents the sheet and the failure
  // message. A sheet still open for an earlier drive is closed first.
  void begin(Drive* drive, QWidget* window);

  signin::OAuthModel& model() { return *model_; }
  void setPageFactory(PageFactory factory) { pageFactory_ = std::move(factory); }
  preferences::SignInSheet* sheet() const { return sheet_; }
  // The engine id of the drive whose sign-in runs; empty when none does.
  QString pending() const { return pending_; }

 signals:
  // The drive was saved from the sheet under this drive id; its engine should start.
  void driveSaved(const QString& driveID);
  // The sheet closed without a save.
  void cancelled();
  void signedIn(ferrymount::Drive* drive);
  // The text the user was shown.
  void signInFailed(const QString& failure);

 private:
  void tokensArrived(const QString& refreshToken);
  void fail(const QString& failure);
  void finish();

  Store& store_;
  std::unique_ptr<signin::OAuthModel> model_;
  std::unique_ptr<signin::LoopbackReceiver> receiver_;
  PageFactory pageFactory_;
  QPointer<preferences::SignInSheet> sheet_;
  QPointer<Drive> drive_;
  QPointer<QWidget> window_;
  QString pending_;
};

}  // namespace ferrymount::app
