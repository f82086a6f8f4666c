/*
 * Lists a tenant's sites for one drive, fetched on a worker thread, and lets switches edit the
 * drive's site list. setDrive picks two drives: editing_, which receives region edits, and model_,
 * the stored drive when there is one, which supplies and receives tokens. It then either keeps the
 * current list or resets and fetches. fetch starts fetchSharepointSites through QtConcurrent,
 * watched by one current QFutureWatcher. arrived accepts only that watcher's answer, then
 * showSites rebuilds the checkable list, and switched writes a toggle back into editing_.
 */
#include "Ferrymount/Preferences/SharepointSiteList.h"

#include <QLabel>
#include <QListWidget>
#include <QSignalBlocker>
#include <QUrl>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"

namespace ferrymount::preferences {

namespace {

// Joins the sites' region strings for the log, for example "[a, b]", or "[]" when there are none.
QString describe(const QList<SharepointSite>& sites) {
  QStringList entries;
  for (const SharepointSite& s : sites) entries << s.regionString();
  return "[" + entries.join(", ") + "]";
}

}  // namespace

SharepointSiteList::SharepointSiteList(Store& store, QWidget* parent) : QGroupBox(tr("Site List"), parent), store_(store) {
  setObjectName("sharepointSiteList");
  setMinimumHeight(160);
  auto* layout = new QVBoxLayout(this);
  stack_ = new QStackedWidget(this);
  loading_ = new QLabel(tr("Loading sites..."), stack_);
  loading_->setObjectName("loadingSites");
  loading_->setAlignment(Qt::AlignCenter);
  stack_->addWidget(loading_);
  list_ = new QListWidget(stack_);
  list_->setObjectName("siteList");
  list_->setAccessibleName(tr("Site List"));
  stack_->addWidget(list_);
  layout->addWidget(stack_, 1);
  problem_ = new QLabel(this);
  problem_->setObjectName("siteListProblem");
  problem_->setWordWrap(true);
  problem_->setTextFormat(Qt::PlainText);
  problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  problem_->hide();
  layout->addWidget(problem_);
  connect(list_, &QListWidget::itemChanged, this, &SharepointSiteList::switched);
}

SharepointSiteList::~SharepointSiteList() = default;

void SharepointSiteList::setDrive(Drive* drive) {
  const QString id = drive ? drive->stableIdText() : QString();
  // An empty id never counts as the same drive, so a null drive always resets.
  const bool sameDrive = !id.isEmpty() && id == shownFor_;
  shownFor_ = id;
  editing_ = drive;
  model_ = nullptr;
  if (drive) {
    // A stored drive's own object holds the tokens the engine and the keyring know.
    model_ = store_.findDrive(id);
    // A drive not found in the Store, such as one being added, supplies its own tokens.
    if (!model_) model_ = drive;
  }
  // The saved copy of the drive shown keeps the list; another drive fetches its own.
  if (sameDrive && (fetching() || !sites_.isEmpty())) {
    showSites();
    return;
  }
  // Clearing before fetching makes showSites show "Loading sites..." while the answer is pending.
  sites_.clear();
  failure_.clear();
  answered_ = false;
  problem_->hide();
  showSites();
  fetch();
}

void SharepointSiteList::fetch() {
  if (watcher_) {
    // An older answer may be for another drive: it is dropped whenever it comes.
    watcher_->disconnect(this);
    // The old watcher still watches a running future, so it deletes itself only once that future
    // finishes.
    connect(watcher_, &QFutureWatcherBase::finished, watcher_, &QObject::deleteLater);
    watcher_ = nullptr;
  }
  if (!model_) return;
  const bool sharepoint = model_->type() == DriveType::sharepoint;
  const QUrl root(model_->username());
  if (sharepoint && (!root.isValid() || root.host().isEmpty() || !root.scheme().startsWith("http"))) {
    // Signing in names the tenant's root site; without it there is nowhere to ask.
    failure_ = tr("The drive names no SharePoint site to ask; sign in to the tenant first.");
    problem_->setText(failure_);
    problem_->show();
    showSites();
    return;
  }
  // The credentials are copied into the task by value, so the worker thread never touches the
  // Drive object.
  const signin::SharepointCredentials credentials{sharepoint, model_->username(),
                                                  model_->password(), model_->accessToken()};
  auto* watcher = new QFutureWatcher<signin::SharepointFetch>(this);
  watcher_ = watcher;
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] { arrived(watcher); });
  watcher->setFuture(QtConcurrent::run([credentials] { return signin::fetchSharepointSites(credentials); }));
}

void SharepointSiteList::arrived(QFutureWatcher<signin::SharepointFetch>* watcher) {
  // Every watcher that reaches here is scheduled for deletion, whether or not its answer is used.
  watcher->deleteLater();
  if (watcher != watcher_) return;
  watcher_ = nullptr;
  const signin::SharepointFetch result = watcher->result();
  const QString driveId = model_ ? model_->id() : QStringLiteral("unknown drive");
  // Renewed tokens are kept even when the fetch then fails. The signal makes the editor write the
  // new refresh token at the next Save.
  if (result.renewed && model_) {
    model_->setAccessToken(result.renewed->accessToken);
    model_->setPassword(result.renewed->refreshToken);
    emit tokensRenewed();
  }
  if (!result.error.isEmpty()) {
    // The last list stays; the failure says why it is not newer.
    failure_ = result.error;
    Logger::shared().error(("Error fetching sites for " + driveId + ": " + failure_).toStdString());
    problem_->setText(tr("The sites could not be loaded: %1").arg(failure_));
    problem_->show();
    showSites();
    emit fetched();
    return;
  }
  // After a good answer, any earlier failure is cleared and its text hidden.
  failure_.clear();
  problem_->hide();
  sites_ = result.sites;
  answered_ = true;
  Logger::shared().info(("Sites updated for " + driveId + ": " + describe(sites_)).toStdString());
  showSites();
  emit fetched();
}

void SharepointSiteList::showSites() {
  // Blocking signals keeps the checkmarks set here from firing itemChanged, which would mark the
  // drive dirty.
  const QSignalBlocker quiet(list_);
  list_->clear();
  const QString region = editing_ ? editing_->region() : QString();
  for (const SharepointSite& site : sites_) {
    auto* item = new QListWidgetItem(site.displayName, list_);
    item->setData(Qt::UserRole, site.regionString());
    item->setToolTip(site.url);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(siteListContains(region, site.regionString()) ? Qt::Checked : Qt::Unchecked);
  }
  // A tenant that answered with no site, or a fetch that failed, must not seem to load for ever.
  QString placeholder = tr("Loading sites...");
  // The failure text wins over "No sites were found.": an answered tenant whose later fetch fails
  // with no sites shows "No sites to show."
  if (sites_.isEmpty() && answered_) placeholder = tr("No sites were found.");
  if (sites_.isEmpty() && !failure_.isEmpty()) placeholder = tr("No sites to show.");
  loading_->setText(placeholder);
  stack_->setCurrentWidget(sites_.isEmpty() ? static_cast<QWidget*>(loading_) : list_);
}

// Toggling a site adds its region string to the drive's site list or removes it. The drive is then
// marked dirty and edited is emitted, so the editor can enable Save.
void SharepointSiteList::switched(QListWidgetItem* item) {
  if (!editing_) return;
  editing_->setRegion(siteListWith(editing_->region(), item->data(Qt::UserRole).toString(),
                                   item->checkState() == Qt::Checked));
  editing_->setDirty(true);
  emit edited();
}

}  // namespace ferrymount::preferences
