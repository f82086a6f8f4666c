#include "Ferrymount/App/BucketWindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/BucketSettings.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/MenuBar/SearchResults.h"
#include "Ferrymount/S3/BucketPanes.h"
#include "Ferrymount/S3/PaneKit.h"
#include "Ferrymount/UI/Workspace.h"

namespace ferrymount::app {

namespace {

using namespace std::chrono_literals;

constexpr int kEmptyPage = 0;
constexpr int kPanePage = 1;
constexpr int kSearchPage = 2;
// File manager steps started from a click run a moment later, with what the store holds then.
constexpr auto kFinderDelay = 200ms;

Drive* validDrive(const Store& store) {
  const int index = store.selectedDriveIndex();
  return index >= 0 && index < store.drives().size() ? store.drives()[index] : nullptr;
}

QString driveFolder(const Drive& drive) {
  return QString::fromStdString(AppFolders::storageDirectory().string()) + '/' + drive.name();
}

}  // namespace

QString bucketFolder(const Store& store) {
  const Drive* drive = validDrive(store);
  if (!drive) return {};
  // The drives' folder shows each drive under its name; a drive that holds buckets shows them as
  // its folders, and the selected one is opened when it is that drive's.
  QString folder = driveFolder(*drive) + '/';
  const Bucket& bucket = store.selectedBucket();
  if (drive->remotePath().isEmpty() && bucket.domain == drive->stableIdText()) folder += bucket.name;
  return folder;
}

QString hitLocation(const Store& store, const QString& path) {
  const Drive* drive = validDrive(store);
  if (!drive) return {};
  // A hit's path is the engine's, below the drive's top: it must not lead out of the drive.
  const QString root = QDir::cleanPath(driveFolder(*drive));
  const QString location = QDir::cleanPath(root + '/' + path);
  if (location != root && !location.startsWith(root + '/')) return {};
  return location;
}

BucketWindow::BucketWindow(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("bucketWindow");
  setWindowTitle(tr("Buckets"));
  resize(760, 480);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName(AppFolders::appName);
  splitter_->setHandleWidth(1);  // a thin divider
  splitter_->setChildrenCollapsible(false);
  layout->addWidget(splitter_);

  // The leading pane: nothing without drives, the hits while a search text is typed, else the
  // list of settings panes.
  leading_ = new QStackedWidget(splitter_);
  leading_->setObjectName("bucketLeading");
  leading_->setMinimumWidth(leadingMinimum);
  leading_->setMaximumWidth(leadingMaximum);
  leading_->addWidget(new QWidget(leading_));
  actions_ = new QListWidget(leading_);
  actions_->setObjectName("bucketActions");
  actions_->setSelectionMode(QAbstractItemView::SingleSelection);
  leading_->addWidget(actions_);
  searchResults_ = new menubar::SearchResultsView(store_, leading_);
  searchResults_->setObjectName("bucketSearchResults");
  leading_->addWidget(searchResults_);

  auto* trailing = new QWidget(splitter_);
  auto* trailingLayout = new QVBoxLayout(trailing);
  trailingLayout->setContentsMargins(0, 0, 0, 0);
  detail_ = new QStackedWidget(trailing);
  detail_->setObjectName("bucketDetail");
  trailingLayout->addWidget(detail_, 1);
  // What could not be read is said, never shown as the bucket's settings.
  problem_ = new QLabel(trailing);
  problem_->setObjectName("bucketSettingsProblem");
  problem_->setTextFormat(Qt::PlainText);
  problem_->setWordWrap(true);
  problem_->setContentsMargins(10, 6, 10, 6);
  problem_->hide();
  trailingLayout->addWidget(problem_);
  auto showProblem = [this] {
    problem_->setText(store_.bucketSettingsProblem());
    problem_->setVisible(!store_.bucketSettingsProblem().isEmpty());
  };
  connect(&store_, &Store::bucketSettingsProblemChanged, this, showProblem);
  detail_->insertWidget(kEmptyPage, new QWidget(detail_));
  panes_ = new QStackedWidget(detail_);
  panes_->setObjectName("bucketPanes");
  detail_->insertWidget(kPanePage, panes_);
  auto* search = new QWidget(detail_);
  auto* searchLayout = new QVBoxLayout(search);
  searchLayout->addStretch(1);
  hitPath_ = new QLabel(search);
  hitPath_->setObjectName("hitPath");
  hitPath_->setTextFormat(Qt::PlainText);  // a remote name is never markup
  hitPath_->setAlignment(Qt::AlignCenter);
  searchLayout->addWidget(hitPath_);
  hitButtons_ = new QWidget(search);
  auto* buttons = new QHBoxLayout(hitButtons_);
  buttons->addStretch(1);
  auto* open = new QPushButton(tr("Open"), hitButtons_);
  open->setObjectName("openHit");
  auto* reveal = new QPushButton(tr("Reveal in File Manager"), hitButtons_);
  reveal->setObjectName("revealHit");
  buttons->addWidget(open);
  buttons->addWidget(reveal);
  buttons->addStretch(1);
  searchLayout->addWidget(hitButtons_);
  searchLayout->addStretch(1);
  detail_->insertWidget(kSearchPage, search);
  splitter_->setStretchFactor(1, 1);

  for (const BucketAction& action : s3Actions()) {
    QWidget* pane = nullptr;
    if (action.pane == "OverviewContentView") {
      auto* overview = new s3::OverviewPane(store_, panes_);
      connect(overview, &s3::OverviewPane::revealRequested, this, &BucketWindow::reveal);
      pane = overview;
    } else if (action.pane == "VersioningContentView") {
      pane = new s3::VersioningPane(store_, panes_);
    } else if (action.pane == "EncryptionContentView") {
      pane = new s3::EncryptionPane(store_, panes_);
    } else if (action.pane == "BucketStorageClassContentView") {
      pane = new s3::StorageClassPane(store_, panes_);
    } else if (action.pane == "ACLContentView") {
      pane = new s3::PermissionsPane(store_, panes_);
    } else if (action.pane == "LoggingContentView") {
      pane = new s3::LoggingPane(store_, panes_);
    } else if (action.pane == "AccelerationContentView") {
      pane = new s3::AccelerationPane(store_, panes_);
    } else {
      for (const s3::DocumentPane::Kind* kind : {&s3::DocumentPane::policy(), &s3::DocumentPane::cors(),
                                                 &s3::DocumentPane::lifecycle(), &s3::DocumentPane::replication()}) {
        if (action.pane == kind->pane) pane = new s3::DocumentPane(store_, *kind, panes_);
      }
    }
    if (!pane) pane = new QWidget(panes_);
    // A narrow window scrolls a pane rather than pushing the divider.
    auto* scroll = new QScrollArea(panes_);
    scroll->setObjectName(action.pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(pane);
    panes_->addWidget(scroll);
  }

  // The location is built when the step runs, from what the store holds then.
  connect(open, &QPushButton::clicked, this, [this] {
    QTimer::singleShot(kFinderDelay, this, [this] {
      const QString location = hitLocation(store_, store_.searchSelection());
      if (!location.isEmpty()) ui::Workspace::shared().showFolder(location);
    });
  });
  connect(reveal, &QPushButton::clicked, this, [this] {
    QTimer::singleShot(kFinderDelay, this, [this] {
      const QString location = hitLocation(store_, store_.searchSelection());
      if (!location.isEmpty()) ui::Workspace::shared().revealItems({location});
    });
  });

  const QByteArray saved = QSettings().value(splitAutosaveName).toByteArray();
  if (saved.isEmpty() || !splitter_->restoreState(saved)) splitter_->setSizes({220, 540});
  connect(splitter_, &QSplitter::splitterMoved, this,
          [this] { QSettings().setValue(splitAutosaveName, splitter_->saveState()); });

  connect(actions_, &QListWidget::currentRowChanged, this, &BucketWindow::chooseRow);
  connect(&store_, &Store::selectedActionChanged, this, [this] {
    const int row = rowOf(store_.selectedAction());
    if (row >= 0 && row < actions_->count() && actions_->currentRow() != row) {
      QSignalBlocker quiet(actions_);
      actions_->setCurrentRow(row);
    }
    shownRow_ = row < 0 ? 0 : row;
    showDetail();
  });
  for (auto signal : {&Store::drivesChanged, &Store::selectedDriveIndexChanged}) {
    connect(&store_, signal, this, [this] {
      showActions();
      showLeading();
      showDetail();
    });
  }
  for (auto signal : {&Store::searchTextChanged, &Store::searchSelectionChanged}) {
    connect(&store_, signal, this, &BucketWindow::showDetail);
  }
  connect(&store_, &Store::searchTextChanged, this, [this] {
    setSearchMode(!store_.searchText().isEmpty());
    showLeading();
  });
  store_.setSplitView(splitter_);
  // The panes show the bucket's settings as the service holds them, read whenever a bucket is
  // selected while the window is there.
  connect(&store_, &Store::selectedBucketChanged, this, [this] {
    showTitle();
    store_.loadBucketSettings();
  });
  showTitle();
  store_.loadBucketSettings();
  showActions();
  searchMode_ = !store_.searchText().isEmpty();
  showLeading();
  // The list starts on the first pane, whatever the drive.
  store_.setSelectedAction(s3Actions().front());
  showDetail();
}

void BucketWindow::showTitle() {
  const QString bucket = store_.selectedBucket().name;
  setWindowTitle(bucket.isEmpty() ? tr("Buckets") : tr("Bucket Settings: %1").arg(bucket));
}

void BucketWindow::showLeading() {
  QWidget* page = store_.drives().isEmpty()        ? leading_->widget(0)
                  : !store_.searchText().isEmpty() ? searchResults_
                                                   : static_cast<QWidget*>(actions_);
  leading_->setCurrentWidget(page);
}

void BucketWindow::setSearchMode(bool mode) {
  if (mode != searchMode_) {
    if (splitter_->count() > 2) splitter_->widget(2)->setVisible(!mode);
    splitter_->refresh();
    splitter_->updateGeometry();
    splitter_->update();
  }
  searchMode_ = mode;
}

int BucketWindow::rowOf(const BucketAction& action) const {
  const std::vector<BucketAction>& all = s3Actions();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == action) return int(i);
  }
  return -1;
}

void BucketWindow::showActions() {
  QSignalBlocker quiet(actions_);
  actions_->clear();
  const Drive* drive = store_.selectedDrive();
  // Only Amazon S3 drives offer the bucket settings.
  if (!drive || drive->type() != DriveType::s3) return;
  for (const BucketAction& action : s3Actions()) {
    auto* item = new QListWidgetItem(action.name, actions_);
    item->setSizeHint(QSize(0, int(action.height)));
  }
  actions_->setCurrentRow(shownRow_);
}

void BucketWindow::showDetail() {
  if (store_.drives().isEmpty()) {
    detail_->setCurrentIndex(kEmptyPage);
    return;
  }
  if (store_.searchText().isEmpty()) {
    panes_->setCurrentIndex(shownRow_);
    detail_->setCurrentIndex(kPanePage);
    return;
  }
  const QString hit = store_.searchSelection();
  hitPath_->setText(hit);
  hitPath_->setVisible(!hit.isEmpty());
  hitButtons_->setVisible(!hit.isEmpty());
  detail_->setCurrentIndex(kSearchPage);
}

void BucketWindow::chooseRow(int row) {
  if (row < 0) return;
  if (restoring_) {
    restoring_ = false;
    return;
  }
  if (store_.selectedBucket().dirty) {
    const int previous = shownRow_;
    askToSave(
        [this, row] {
          select(row);
          save();
        },
        [this, row] {
          select(row);
          // A copy of the clean copy, tracked against a clean copy of its own, so later edits can
          // still be applied.
          store_.revertSelectedBucket();
        },
        [this, previous] {
          // Back to the pane that holds the edits; the edits stay.
          restoring_ = true;
          actions_->setCurrentRow(previous);
          restoring_ = false;
        });
    return;
  }
  select(row);
}

void BucketWindow::select(int row) {
  if (row >= 0 && row < int(s3Actions().size())) store_.setSelectedAction(s3Actions()[std::size_t(row)]);
}

void BucketWindow::closeEvent(QCloseEvent* e) {
  if (closing_ || !store_.selectedBucket().dirty) {
    QWidget::closeEvent(e);
    return;
  }
  e->ignore();
  // An answered question goes a moment after its answer: only one still open is asked already.
  if (question_ && question_->isVisible()) return;
  // Saved, the window goes once the service has taken every change; a refusal keeps it open with
  // the reason.
  askToSave([this] { save([this] { hide(); }); },
            [this] {
              store_.revertSelectedBucket();
              hide();
            },
            [] {});
}

void BucketWindow::askToSave(std::function<void()> onSave, std::function<void()> onDiscard,
                             std::function<void()> onCancel) {
  // A sheet on this window: the question stays with the window that asked it.
  question_ = new QMessageBox(QMessageBox::Warning, tr("Do you want to save the changes you made?"),
                              tr("Do you want to save the changes you made?"), QMessageBox::NoButton, this);
  question_->setObjectName("unsavedChanges");
  question_->setInformativeText(tr("Your changes will be lost if you don't save them"));
  question_->setWindowModality(Qt::WindowModal);
  question_->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* saveButton = question_->addButton(tr("Save"), QMessageBox::AcceptRole);
  saveButton->setObjectName("save");
  QPushButton* discard = question_->addButton(tr("Don't Save"), QMessageBox::DestructiveRole);
  discard->setObjectName("dontSave");
  QPushButton* cancel = question_->addButton(tr("Cancel"), QMessageBox::RejectRole);
  cancel->setObjectName("cancel");
  question_->setDefaultButton(saveButton);
  question_->setEscapeButton(cancel);
  connect(question_, &QMessageBox::buttonClicked, this,
          [saveButton, discard, onSave, onDiscard, onCancel](QAbstractButton* b) {
            if (b == saveButton) {
              onSave();
            } else if (b == discard) {
              onDiscard();
            } else {
              onCancel();
            }
          });
  question_->open();
}

void BucketWindow::save(std::function<void()> saved) {
  // Every change is answered once; a refusal keeps `saved` from running.
  auto left = std::make_shared<int>(std::max<int>(1, int(setCommands(store_.selectedBucket()).size())));
  auto refused = std::make_shared<bool>(false);
  // The answer may come long after the window has gone.
  store_.applyChanges([self = QPointer<BucketWindow>(this), left, refused, saved](const Store::ApplyResult& result) {
    // The store has already put a refused change back; the user is told why.
    if (!result.failure.isEmpty()) {
      *refused = true;
      if (self) self->showFailure(result.failure);
    }
    if (--*left == 0 && !*refused && self && saved) saved();
  });
}

void BucketWindow::showFailure(const QString& message) {
  failure_ = s3::refusalAlert(tr("The changes could not be saved"), message, this);
}

void BucketWindow::reveal() {
  const QString folder = bucketFolder(store_);
  if (!folder.isEmpty()) ui::Workspace::shared().showFolder(folder);
}

}  // namespace ferrymount::app
