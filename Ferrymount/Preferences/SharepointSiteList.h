// The "Site List" block of a SharePoint drive's editor: the tenant's sites, fetched off the main
// thread with the drive's tokens, one switch per site. A switch edits the drive's site list (its
// region) in place; the drive keeps the change once it is saved. Renewed tokens go into the
// drive, which then carries its new refresh token to the keyring at the next save.
#pragma once

#include <QFutureWatcher>
#include <QGroupBox>
#include <QList>
#include <QPointer>

#include "Ferrymount/Model/SharepointSite.h"
#include "Ferrymount/SignIn/SharepointSites.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QStackedWidget;

namespace ferrymount {
class Drive;
class Store;
}  // namespace ferrymount

namespace ferrymount::preferences {

class SharepointSiteList : public QGroupBox {
  Q_OBJECT
 public:
  SharepointSiteList(Store& store, QWidget* parent = nullptr);
  ~SharepointSiteList() override;

  // Lists the sites of the drive's tenant: the stored drive of the same engine id when there is
  // one (its tokens are the ones to renew), else the drive itself (one being added). Each call
  // starts a fetch; only the newest one's answer is shown.
  void setDrive(Drive* drive);
  Drive* modelDrive() const { return model_; }

  const QList<SharepointSite>& sites() const { return sites_; }
  // Why the last fetch brought no sites; empty after a good one.
  QString failure() const { return failure_; }
  // True from the start of a fetch until its answer has been taken.
  bool fetching() const { return watcher_ != nullptr; }

 signals:
  // A switch changed the drive's site list.
  void edited();
  // The sites' service gave the drive new tokens.
  void tokensRenewed();
  void fetched();

 private:
  void fetch();
  void arrived(QFutureWatcher<signin::SharepointFetch>* watcher);
  void showSites();
  void switched(QListWidgetItem* item);

  Store& store_;
  QPointer<Drive> editing_;
  QPointer<Drive> model_;
  QList<SharepointSite> sites_;
  QString failure_;
  QString shownFor_;      // the engine id of the drive whose sites are listed
  bool answered_ = false;  // the drive's tenant has answered with its sites
  QFutureWatcher<signin::SharepointFetch>* watcher_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QLabel* loading_ = nullptr;
  QLabel* problem_ = nullptr;
  QListWidget* list_ = nullptr;
};

}  // namespace ferrymount::preferences
