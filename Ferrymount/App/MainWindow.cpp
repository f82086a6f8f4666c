/*
 * Shows the selected drive's buckets in a list and the current search's hits in a tree, stacked so
 * that only one of them is visible at a time, under a toolbar with a drive chooser, reveal and
 * bucket-settings buttons and a search field. The Store holds all shared state. User actions write
 * to it, and its signals redraw the window, so both paths meet in showBuckets, showResults,
 * showTitle and refreshBucketSettings. Buckets are fetched again when the window is shown by the
 * program, and when the selected drive's status turns to "Connected". Closing only hides the
 * window unless closing_ is set. The frame is saved on every hide and restored at construction.
 */
#include "Ferrymount/App/MainWindow.h"

#include "Ferrymount/App/BucketWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Formatters.h"
#include "Ferrymount/UI/Icons.h"
#include "Ferrymount/UI/Workspace.h"

namespace ferrymount::app {

namespace {

// The indices of the two pages in content_. searchTextChanged switches between them: an empty
// search shows the bucket page.
constexpr int kBucketsPage = 0;
constexpr int kResultsPage = 1;

// Gives null for any index outside the list, such as -1 or 3 when there are three drives, so
// callers only need a null check.
Drive* driveAt(const Store& store, int index) {
  return index >= 0 && index < store.drives().size() ? store.drives()[index] : nullptr;
}

// Drawn at 16x16 to match the toolbar's icon size, for both the chooser and the menu entries.
QIcon smallDriveIcon(const Drive& drive) {
  return QIcon(ui::driveTypeIcon(drive.type().typeName()).pixmap(16, 16));
}

}  // namespace

// The frame is first centred on the primary screen at 400x550. The toolbar is built before any
// connection is made because the handlers below use searchField_ and bucketSettings_.
MainWindow::MainWindow(Store& store, QWidget* parent) : QMainWindow(parent), store_(store) {
  setObjectName("mainWindow");
  setWindowTitle(tr("Ferrymount"));
  setWindowIcon(ui::applicationIcon());
  resize(400, 550);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  // A frame saved by an earlier run replaces the centred one.
  const QByteArray saved = QSettings().value(frameAutosaveName).toByteArray();
  if (!saved.isEmpty()) restoreGeometry(saved);

  buildToolbar();

  content_ = new QStackedWidget(this);
  buckets_ = new QListWidget(content_);
  buckets_->setObjectName("bucketList");
  results_ = new QTreeWidget(content_);
  results_->setObjectName("searchResults");
  results_->setRootIsDecorated(false);
  results_->setUniformRowHeights(true);
  results_->setHeaderLabels({tr("Name"), tr("Size"), tr("Modified")});
  results_->header()->setStretchLastSection(false);
  results_->setTextElideMode(Qt::ElideMiddle);
  results_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column : {1, 2}) results_->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  content_->insertWidget(kBucketsPage, buckets_);
  content_->insertWidget(kResultsPage, results_);
  setCentralWidget(content_);
  subtitle_ = new QLabel(this);
  subtitle_->setObjectName("subtitle");
  statusBar()->addWidget(subtitle_, 1);
  statusBar()->setSizeGripEnabled(false);

  // A row number maps straight to drive->buckets(), because showBuckets creates one row per bucket
  // in that order. A click with no selected drive or an out-of-range row does nothing.
  connect(buckets_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = buckets_->row(item);
    Drive* drive = store_.selectedDrive();
    if (!drive || row < 0 || row >= drive->buckets().size()) return;
    // The selected bucket picked again stays the one object, with its settings and the edits not
    // applied yet: the list's entry is only its name.
    if (store_.selectedBucket().sameBucket(drive->buckets()[row])) {
      // Picking the selected bucket again while a search shows ends the search, and
      // searchTextChanged then brings back the bucket page.
      if (!store_.searchText().isEmpty()) store_.setSearchText({});
      return;
    }
    store_.setSelectedBucket(drive->buckets()[row]);
  });
  // Selects the bucket first if it differs, then asks for its settings only when
  // refreshBucketSettings has enabled the action.
  connect(buckets_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    const int row = buckets_->row(item);
    Drive* drive = store_.selectedDrive();
    if (!drive || row < 0 || row >= drive->buckets().size()) return;
    if (!(store_.selectedBucket() == drive->buckets()[row])) store_.setSelectedBucket(drive->buckets()[row]);
    if (bucketSettings_->isEnabled()) emit bucketSettingsRequested();
  });
  connect(results_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // The hit's path was stored in UserRole by showResults. A null current item, as after the tree
    // is cleared, leaves the store's selection unchanged.
    if (item) store_.setSearchSelection(item->data(0, Qt::UserRole).toString());
  });

  connect(&store_, &Store::searchTextChanged, this, [this] {
    // The store clears the search when a bucket is chosen: the field follows.
    if (searchField_->text() != store_.searchText()) {
      // The blocker keeps textChanged from sending the same text back to Store::setSearchText.
      QSignalBlocker quiet(searchField_);
      searchField_->setText(store_.searchText());
    }
    content_->setCurrentIndex(store_.searchText().isEmpty() ? kBucketsPage : kResultsPage);
  });
  connect(&store_, &Store::searchResultsChanged, this, &MainWindow::showResults);
  connect(&store_, &Store::windowTitleChanged, this, &MainWindow::showTitle);
  connect(&store_, &Store::windowSubtitleChanged, this,
          [this] { subtitle_->setText(store_.windowSubtitle()); });
  // Both handlers run on a bucket change: one moves the list's selection, the other re-checks
  // whether settings apply.
  connect(&store_, &Store::selectedBucketChanged, this, &MainWindow::showBuckets);
  connect(&store_, &Store::selectedBucketChanged, this, &MainWindow::refreshBucketSettings);
  connect(&store_, &Store::drivesChanged, this, [this] {
    relabelDriveChooser();
    showBuckets();
    // Called for every drive on each emission; watchDrive skips drives it already tracks, so
    // connections are not duplicated.
    for (Drive* drive : store_.drives()) watchDrive(drive);
  });
  connect(&store_, &Store::selectedDriveIndexChanged, this, [this] {
    relabelDriveChooser();
    showBuckets();
    refreshBucketSettings();
  });
  connect(&store_, &Store::drivesChanged, this, &MainWindow::refreshBucketSettings);
  // Brings the window in line with the store before any signal arrives.
  for (Drive* drive : store_.drives()) watchDrive(drive);
  relabelDriveChooser();
  showBuckets();
  refreshBucketSettings();
  // An empty title keeps the "Ferrymount" title set above.
  if (!store_.windowTitle().isEmpty()) showTitle();
}

// driveStatus_ keeps each drive's last status so that a change to "Connected" can be told apart
// from a repeat. The entry is dropped when the drive is destroyed, so the map never holds a
// deleted drive.
void MainWindow::watchDrive(Drive* drive) {
  if (driveStatus_.contains(drive)) return;
  driveStatus_.insert(drive, drive->statusMessage());
  connect(drive, &QObject::destroyed, this, [this, drive] { driveStatus_.remove(drive); });
  connect(drive, &Drive::changed, this, &MainWindow::showBuckets);
  connect(drive, &Drive::changed, this, [this, drive] {
    const QString before = driveStatus_.value(drive);
    const QString status = drive->statusMessage();
    driveStatus_.insert(drive, status);
    // The buckets listed before the drive's engine was connected are none, or out of date.
    if (status == QLatin1String("Connected") && before != status && isVisible() && drive == store_.selectedDrive()) {
      fetchBuckets();
    }
  });
}

void MainWindow::fetchBuckets() {
  // The QPointer covers a window destroyed before the store answers. The answer's text is ignored
  // and only the title is refreshed.
  store_.fetchBuckets([self = QPointer<MainWindow>(this)](const QString&) {
    if (self) self->showTitle();
  });
}

void MainWindow::buildToolbar() {
  toolbar_ = addToolBar(tr("Toolbar"));
  toolbar_->setObjectName("mainToolbar");
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  // With its toggle action disabled, the toolbar cannot be hidden from the context menu.
  toolbar_->toggleViewAction()->setEnabled(false);
  toolbar_->setIconSize(QSize(16, 16));
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

  driveChooser_ = new QToolButton(toolbar_);
  driveChooser_->setObjectName("driveChooser");
  driveChooser_->setToolTip(tr("account"));
  driveChooser_->setPopupMode(QToolButton::InstantPopup);
  driveChooser_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  driveMenu_ = new QMenu(driveChooser_);
  driveMenu_->setObjectName("driveMenu");
  driveChooser_->setMenu(driveMenu_);
  connect(driveMenu_, &QMenu::aboutToShow, this, &MainWindow::rebuildDriveMenu);
  connect(driveMenu_, &QMenu::triggered, this, [this](QAction* action) {
    // Each entry's data is either a drive index or manageAccountsTag. An action without numeric
    // data is ignored.
    bool number = false;
    const int tag = action->data().toInt(&number);
    if (number) selectDriveAction(tag);
  });
  toolbar_->addWidget(driveChooser_);

  QAction* reveal = toolbar_->addAction(ui::symbol("folder"), tr("Reveal in File Manager"));
  reveal->setObjectName("revealAction");
  reveal->setToolTip(tr("Reveal in File Manager"));
  reveal->setIconText({});
  connect(reveal, &QAction::triggered, this, &MainWindow::reveal);
  if (QWidget* button = toolbar_->widgetForAction(reveal)) {
    button->setObjectName("revealButton");
    if (auto* tool = qobject_cast<QToolButton*>(button)) tool->setToolButtonStyle(Qt::ToolButtonIconOnly);
  }

  bucketSettings_ = toolbar_->addAction(ui::symbol("slider.horizontal.3"), tr("Bucket Settings"));
  bucketSettings_->setObjectName("bucketSettingsAction");
  bucketSettings_->setToolTip(tr("Bucket Settings"));
  bucketSettings_->setIconText({});
  connect(bucketSettings_, &QAction::triggered, this, &MainWindow::bucketSettingsRequested);
  if (QWidget* button = toolbar_->widgetForAction(bucketSettings_)) {
    button->setObjectName("bucketSettingsButton");
    if (auto* tool = qobject_cast<QToolButton*>(button)) tool->setToolButtonStyle(Qt::ToolButtonIconOnly);
  }

  auto* spacer = new QWidget(toolbar_);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(spacer);

  searchField_ = new QLineEdit(toolbar_);
  searchField_->setObjectName("searchField");
  searchField_->setPlaceholderText(tr("Search Bucket"));
  searchField_->setToolTip(tr("search"));
  searchField_->setClearButtonEnabled(true);
  searchField_->setFixedWidth(170);
  searchField_->addAction(ui::symbol("magnifyingglass"), QLineEdit::LeadingPosition);
  // Every change goes to the store at once: each one starts its own search.
  connect(searchField_, &QLineEdit::textChanged, &store_, &Store::setSearchText);
  toolbar_->addWidget(searchField_);
}

// Rebuilt each time the menu opens, so the indices stored as data match store_.drives() at that
// moment.
void MainWindow::rebuildDriveMenu() {
  driveMenu_->clear();
  const QList<Drive*>& drives = store_.drives();
  for (int i = 0; i < drives.size(); ++i) {
    QAction* item = driveMenu_->addAction(smallDriveIcon(*drives[i]), drives[i]->name());
    item->setData(i);
  }
  driveMenu_->addSeparator();
  QAction* manage = driveMenu_->addAction(tr("Manage Accounts..."));
  manage->setData(manageAccountsTag);
}

void MainWindow::selectDriveAction(int tag) {
  if (tag == manageAccountsTag) {
    emit manageAccountsRequested();
    return;
  }
  store_.setSelectedDriveIndex(tag);
  // Once the list comes the bucket window starts on its first pane again, unless the user has
  // chosen a pane meanwhile (the list may already show from an earlier listing).
  store_.fetchBuckets([self = QPointer<MainWindow>(this), shown = store_.selectedAction().name](const QString&) {
    if (!self) return;
    if (self->store_.selectedAction().name == shown) self->store_.setSelectedAction(s3Actions().front());
    self->showTitle();
  });
  relabelDriveChooser();
}

void MainWindow::relabelDriveChooser() {
  // An invalid selection leaves the chooser as it was.
  if (Drive* drive = driveAt(store_, store_.selectedDriveIndex())) {
    driveChooser_->setText(drive->name());
    driveChooser_->setIcon(smallDriveIcon(*drive));
  }
}

QString MainWindow::revealFolder() const { return bucketFolder(store_); }

void MainWindow::reveal() {
  const QString folder = revealFolder();
  // An empty path from bucketFolder means there is nothing to reveal.
  if (folder.isEmpty()) return;
  // The file manager's answer is not waited for: a folder that is not there shows nothing.
  ui::Workspace::shared().showFolder(folder);
}

void MainWindow::showTitle() {
  const QString title = store_.windowTitle();
  setWindowTitle(title.isEmpty() ? tr("Ferrymount") : title);
}

void MainWindow::showBuckets() {
  const Drive* drive = driveAt(store_, store_.selectedDriveIndex());
  const QList<Bucket> none;
  const QList<Bucket>& list = drive ? drive->buckets() : none;
  // The same buckets keep their rows, so a click that selects one does not end a double click.
  bool same = buckets_->count() == list.size();
  for (int i = 0; same && i < list.size(); ++i) same = buckets_->item(i)->text() == list[i].name;
  if (!same) {
    buckets_->clear();
    for (const Bucket& bucket : list) new QListWidgetItem(ui::symbol("folder"), bucket.name, buckets_);
  }
  int selected = -1;
  for (int i = 0; i < list.size(); ++i) {
    // The last equal bucket wins. When none matches, the index stays -1 and the list's selection
    // is cleared.
    if (list[i] == store_.selectedBucket()) selected = i;
  }
  buckets_->setCurrentRow(selected);
}

void MainWindow::showResults() {
  const QList<SearchResult>& hits = store_.searchResults();
  // Pages only ever add to the list; anything else is a new list.
  if (hits.size() < results_->topLevelItemCount()) results_->clear();
  for (int i = results_->topLevelItemCount(); i < hits.size(); ++i) {
    const SearchResult& hit = hits[i];
    // The size is widened to int64 for byteCount, and the path goes into UserRole for the
    // selection handler above.
    auto* row = new QTreeWidgetItem(results_, {hit.name, ui::byteCount(std::int64_t(hit.size)), ui::dateTime(hit.mtime)});
    row->setData(0, Qt::UserRole, hit.path);
    row->setToolTip(0, hit.path);
    row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
}

void MainWindow::refreshBucketSettings() {
  // Only an S3 drive's buckets have settings, and only a bucket of the selected drive is meant.
  const Drive* drive = store_.selectedDrive();
  const Bucket& bucket = store_.selectedBucket();
  // A bucket still selected from another drive has a different domain, so it leaves the action
  // disabled.
  bucketSettings_->setEnabled(drive && drive->type() == DriveType::s3 && !bucket.name.isEmpty() &&
                              bucket.domain == drive->stableIdText());
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // The quit closes every window: a window that refused would cancel it.
  if (closing_) {
    QMainWindow::closeEvent(e);
    return;
  }
  // When closing_ is false, the close is turned into a hide, so the window and its connections
  // stay alive.
  e->ignore();
  hide();
}

void MainWindow::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // The window system's own show (a window brought back from the dock) is no new showing.
  if (!e->spontaneous()) fetchBuckets();
}

void MainWindow::hideEvent(QHideEvent* e) {
  // Saved on every hide, including a close turned into a hide, under the key the constructor reads
  // back.
  QSettings().setValue(frameAutosaveName, saveGeometry());
  QMainWindow::hideEvent(e);
}

}  // namespace ferrymount::app
