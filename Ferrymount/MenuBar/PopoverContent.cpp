/*
 * The popover's content: a drive-list problem line above a stack whose first page lists the kinds
 * of connection to add, shown while there are no drives, and whose second page holds a header, a
 * search scope line, a refresh problem line and a fixed-size pane. Store signals drive three
 * refreshes: refresh redoes everything, refreshHeader switches between the action row and the
 * search row, and refreshPane picks busy, results or activity; searchActive_ is the one local
 * state both read. The refresh button walks a queue of containers one signal at a time, each
 * answer coming back to this thread before the next goes out, and shows the grouped failures once
 * the queue is empty.
 */
#include "Ferrymount/MenuBar/PopoverContent.h"

#include <QAction>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "Ferrymount/Logger.h"
#include "Ferrymount/MenuBar/ActivityList.h"
#include "Ferrymount/MenuBar/AddConnectionView.h"
#include "Ferrymount/MenuBar/SearchField.h"
#include "Ferrymount/MenuBar/SearchResults.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Icons.h"
#include "Ferrymount/UI/Workspace.h"
#include "platform/fileprovider/manager.h"

namespace ferrymount::menubar {

namespace fp = fm::fileprovider;

namespace {

// Together with the fixed width, this keeps the pane one size whichever of busy, results or
// activity it shows, so switching between them never resizes the popover.
constexpr int kPaneHeight = 350;

// An auto-raised tool button with a square icon of `side` pixels; StrongFocus lets it take the
// focus from Tab as well as from a click.
QToolButton* headerButton(const char* name, const char* symbol, int side, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setIcon(ui::symbol(symbol));
  b->setIconSize(QSize(side, side));
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

// Starts hidden; callers show it only when it has text. The text can be selected with the mouse so
// the user can copy the error.
QLabel* problemLabel(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setContentsMargins(15, 6, 15, 6);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->hide();
  return label;
}

}  // namespace

// The order of addWidget calls fixes the page indexes: the add-connection view is page 0 and the
// main page is 1, which refresh relies on; the header's action row is 0 and the search row is 1.
PopoverContent::PopoverContent(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("popoverContent");
  setFixedWidth(width);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // A drive list that could not be used: the user hears why and where it was kept.
  problem_ = problemLabel("driveListProblem", this);
  problem_->setAccessibleName(tr("Drive list problem"));
  outer->addWidget(problem_);

  pages_ = new QStackedWidget(this);
  addConnection_ = new AddConnectionView(pages_);
  connect(addConnection_, &AddConnectionView::chosen, this, &PopoverContent::addConnectionRequested);
  pages_->addWidget(addConnection_);

  auto* main = new QWidget(pages_);
  main->setObjectName("popoverMain");
  auto* mainLayout = new QVBoxLayout(main);
  mainLayout->setContentsMargins(0, 0, 0, 0);
  mainLayout->setSpacing(0);

  // Header, normal mode: a space, then search, preferences, folder and refresh.
  header_ = new QStackedWidget(main);
  header_->setObjectName("popoverHeader");
  auto* actions = new QWidget(header_);
  actions->setObjectName("headerActions");
  auto* actionsRow = new QHBoxLayout(actions);
  actionsRow->setContentsMargins(15, 20, 15, 10);
  actionsRow->setSpacing(10);
  actionsRow->addSpacing(30);
  actionsRow->addStretch(1);
  QToolButton* search = headerButton("searchButton", "magnifyingglass", 19, actions);
  search->setToolTip(tr("Search"));
  search->setAccessibleName(tr("Search"));
  // The search button toggles search mode; the close button in the search row can only turn it
  // off.
  connect(search, &QToolButton::clicked, this, [this] { setSearchActive(!searchActive_); });
  QToolButton* prefs = headerButton("preferencesButton", "gearshape", 18, actions);
  prefs->setToolTip(tr("Preferences"));
  prefs->setAccessibleName(tr("Preferences"));
  // The menu opens on press with no arrow drawn beside the gear.
  prefs->setPopupMode(QToolButton::InstantPopup);
  prefs->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
  menu_ = new QMenu(prefs);
  menu_->setObjectName("popoverMenu");
  QAction* openWindow = menu_->addAction(tr("Open Ferrymount"), this, &PopoverContent::mainWindowRequested);
  openWindow->setObjectName("openMainWindowAction");
  QAction* prefsAction = menu_->addAction(tr("Preferences"), this, &PopoverContent::preferencesRequested);
  prefsAction->setObjectName("preferencesAction");
  prefsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  menu_->addSeparator();
  QAction* quit = menu_->addAction(tr("Quit"), this, &PopoverContent::quitRequested);
  quit->setObjectName("quitAction");
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // The shortcuts work while the popover has the focus, not only inside the open menu.
  addAction(prefsAction);
  addAction(quit);
  for (QAction* a : {prefsAction, quit}) a->setShortcutContext(Qt::WindowShortcut);
  prefs->setMenu(menu_);
  QToolButton* folder = headerButton("folderButton", "folder", 19, actions);
  folder->setToolTip(tr("Open Ferrymount Folder"));
  folder->setAccessibleName(tr("Open Ferrymount Folder"));
  connect(folder, &QToolButton::clicked, this, &PopoverContent::openFolder);
  // Kept as a member because refreshDrives disables it for the length of a refresh and signalNext
  // enables it again.
  refresh_ = headerButton("refreshButton", "arrow.2.circlepath", 19, actions);
  refresh_->setAccessibleName(tr("Refresh"));
  connect(refresh_, &QToolButton::clicked, this, &PopoverContent::refreshDrives);
  for (QToolButton* b : {search, prefs, folder, refresh_}) actionsRow->addWidget(b);
  header_->addWidget(actions);

  // Header, search mode: the drive chooser, the field and the way out.
  auto* searchRow = new QWidget(header_);
  searchRow->setObjectName("headerSearch");
  auto* searchLayout = new QHBoxLayout(searchRow);
  searchLayout->setContentsMargins(15, 20, 15, 10);
  searchLayout->setSpacing(10);
  chooser_ = new SearchSelectButton(store_, searchRow);
  // The field holds no text of its own: it reads and writes the store's search text through these
  // two functions.
  field_ = new BorderlessTextField(
      store_, [this] { return store_.searchText(); }, [this](const QString& t) { store_.setSearchText(t); }, searchRow);
  QToolButton* close = headerButton("closeSearchButton", "xmark", 14, searchRow);
  close->setToolTip(tr("Close search"));
  close->setAccessibleName(tr("Close search"));
  connect(close, &QToolButton::clicked, this, [this] { setSearchActive(false); });
  searchLayout->addWidget(chooser_);
  searchLayout->addWidget(field_, 1);
  searchLayout->addWidget(close);
  header_->addWidget(searchRow);
  // Both header rows share this height, so entering or leaving search mode does not move the
  // content below.
  header_->setFixedHeight(65);
  mainLayout->addWidget(header_);

  // In search mode: which drive, and which of its buckets, a search looks in.
  scope_ = new QLabel(main);
  scope_->setObjectName("searchScope");
  scope_->setWordWrap(true);
  scope_->setContentsMargins(15, 0, 15, 8);
  scope_->setForegroundRole(QPalette::PlaceholderText);
  scope_->setTextFormat(Qt::PlainText);
  scope_->hide();
  mainLayout->addWidget(scope_);

  auto* rule = new QFrame(main);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Plain);
  rule->setForegroundRole(QPalette::Mid);
  mainLayout->addWidget(rule);

  refreshProblem_ = problemLabel("refreshProblem", main);
  refreshProblem_->setAccessibleName(tr("Refresh problem"));
  mainLayout->addWidget(refreshProblem_);

  // Content: a busy sign while a search runs, the results in search mode, else the activity.
  pane_ = new QStackedWidget(main);
  pane_->setObjectName("popoverPane");
  pane_->setFixedSize(width, kPaneHeight);
  busy_ = new QWidget(pane_);
  busy_->setObjectName("searchBusy");
  auto* busyLayout = new QVBoxLayout(busy_);
  auto* spinner = new QProgressBar(busy_);
  // A range of 0 to 0 makes the progress bar an indeterminate busy indicator rather than a
  // percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(120);
  spinner->setAccessibleName(tr("Searching"));
  busyLayout->addStretch(1);
  busyLayout->addWidget(spinner, 0, Qt::AlignHCenter);
  busyLayout->addStretch(1);
  pane_->addWidget(busy_);
  results_ = new SearchResultsView(store_, pane_);
  pane_->addWidget(results_);
  activity_ = new ActivityListView(store_, pane_);
  pane_->addWidget(activity_);
  mainLayout->addWidget(pane_);
  pages_->addWidget(main);
  outer->addWidget(pages_);

  // A changed drive list or drive list problem redoes everything; a search starting or ending only
  // swaps the pane; a change of drive, bucket or text updates the field and the header's scope
  // line.
  connect(&store_, &Store::drivesChanged, this, &PopoverContent::refresh);
  connect(&store_, &Store::driveListProblemChanged, this, &PopoverContent::refresh);
  connect(&store_, &Store::searchingChanged, this, &PopoverContent::refreshPane);
  for (auto signal : {&Store::drivesChanged, &Store::selectedDriveIndexChanged, &Store::searchTextChanged}) {
    connect(&store_, signal, field_, &BorderlessTextField::refresh);
  }
  for (auto signal : {&Store::selectedDriveIndexChanged, &Store::selectedBucketChanged, &Store::searchTextChanged}) {
    connect(&store_, signal, this, &PopoverContent::refreshHeader);
  }
  refresh();
}

// Empty when the store has no drive in scope. For example, a drive named "Docs" with needsBucket
// set gives "Choose a bucket of Docs in the main window to search it"; with no bucket needed and
// none set, it gives "Searching Docs".
QString PopoverContent::searchScopeText() const {
  const Store::SearchScope scope = store_.searchScope();
  if (!scope.drive) return {};
  if (scope.needsBucket) return tr("Choose a bucket of %1 in the main window to search it").arg(scope.drive->name());
  if (scope.bucket.isEmpty()) return tr("Searching %1").arg(scope.drive->name());
  return tr("Searching the bucket %1 of %2, the one chosen in the main window").arg(scope.bucket, scope.drive->name());
}

void PopoverContent::refresh() {
  problem_->setText(store_.driveListProblem());
  problem_->setVisible(!store_.driveListProblem().isEmpty());
  const bool none = store_.drives().isEmpty();
  // Widget 1 is the main page; with no drives the add-connection page is shown in its place.
  pages_->setCurrentWidget(none ? static_cast<QWidget*>(addConnection_) : pages_->widget(1));
  fitHeight();
  refreshHeader();
  refreshPane();
}

// Called after anything that changes the current page's height: a page switch, the scope line
// showing or hiding, or the refresh problem changing. The drive-list problem lies outside this
// stack, so it is not part of the measurement.
void PopoverContent::fitHeight() {
  // The stack is as tall as the page it shows: the popover follows it.
  pages_->setFixedHeight(pages_->currentWidget()->sizeHint().height());
}

void PopoverContent::refreshHeader() {
  header_->setCurrentIndex(searchActive_ ? 1 : 0);
  field_->refresh();
  // The chooser only where it has another drive to offer.
  chooser_->setVisible(chooser_->hasChoice());
  const QString scope = searchActive_ ? searchScopeText() : QString();
  scope_->setText(scope);
  // Visibility and height change only when the hidden state disagrees with the text, so new text
  // of the same kind does not refit the height.
  if (scope_->isHidden() != scope.isEmpty()) {
    scope_->setVisible(!scope.isEmpty());
    fitHeight();
  }
}

void PopoverContent::refreshPane() {
  // A running search shows the busy sign in either mode; only afterwards does the mode choose
  // between results and activity.
  if (store_.searching()) {
    pane_->setCurrentWidget(busy_);
  } else {
    pane_->setCurrentWidget(searchActive_ ? results_ : activity_);
  }
}

void PopoverContent::setSearchActive(bool active) {
  // Setting the same mode again is a no-op, so the search text is not cleared twice and the focus
  // is not moved.
  if (active == searchActive_) return;
  // The search ends before its controls go.
  if (!active) store_.setSearchText(QString());
  searchActive_ = active;
  refreshHeader();
  refreshPane();
  // The focus moves only after refreshHeader has shown the search row that holds the field.
  if (active) field_->setFocus(Qt::OtherFocusReason);
}

void PopoverContent::openFolder() {
  // The folder opens 200 ms later, through a timer bound to this view, so it is dropped if the
  // view is destroyed first.
  QTimer::singleShot(200, this, [] {
    ui::Workspace::shared().showFolder(QString::fromStdString(AppFolders::storageDirectory().string()));
  });
}

// One line per distinct error; a failure marked all is reported for every folder even when it also
// lists drives.
QString PopoverContent::refreshProblem() const {
  QStringList lines;
  for (const Failure& f : failures_) {
    lines.append(f.all ? tr("Could not refresh the drives' folders: %1").arg(f.error)
                       : tr("Could not refresh %1: %2").arg(f.drives.join(", "), f.error));
  }
  return lines.join('\n');
}

void PopoverContent::refreshDrives() {
  // A refresh already running, or no manager to ask, makes the click do nothing.
  if (refreshing_ || !managerSource_) return;
  std::shared_ptr<fp::Manager> manager = managerSource_();
  if (!manager) return;
  refreshing_ = true;
  refresh_->setEnabled(false);
  failures_.clear();
  refreshProblem_->hide();
  pending_.clear();
  // The queue is the root container, each drive's own container (its stable id with "|0") labelled
  // by its name, then the working set. An empty label marks a signal that is not for one drive.
  pending_.push_back({fp::ItemIdentifier::root_container.raw_value(), {}});
  // The drives as they are now: a drive added while the signals go waits for the next refresh.
  for (const Drive* drive : store_.drives()) {
    pending_.push_back({drive->stableIdText().toStdString() + "|0", drive->name()});
  }
  pending_.push_back({fp::ItemIdentifier::working_set.raw_value(), {}});
  // The signals go out one at a time; each answer calls signalNext again until the queue is empty.
  signalNext(std::move(manager));
}

void PopoverContent::signalNext(std::shared_ptr<fp::Manager> manager) {
  // The queue is empty: the button is enabled again, the grouped failures are shown, and
  // refreshFinished tells listeners the refresh is over.
  if (pending_.empty()) {
    refreshing_ = false;
    refresh_->setEnabled(true);
    refreshProblem_->setText(refreshProblem());
    refreshProblem_->setVisible(!failures_.isEmpty());
    fitHeight();
    emit refreshFinished();
    return;
  }
  // Copied before pop_front, because the queued answer needs the label after the entry has left
  // the queue.
  const Signal next = pending_.front();
  pending_.pop_front();
  // The manager answers on a thread of its own: the answer is taken back to this view's thread,
  // and dropped when the view has gone.
  QPointer<PopoverContent> self(this);
  manager->signal_enumerator(fp::ItemIdentifier(next.container),
                             [self, label = next.label, manager](std::optional<fp::Error> error) {
                               QCoreApplication* app = QCoreApplication::instance();
                               // With no application object left there is no thread to take the
                               // answer to, so it is dropped.
                               if (!app) return;
                               std::optional<std::string> text;
                               // The localized description is preferred; an empty one falls back
                               // to the error's own text.
                               if (error) text = error->localized_description.empty() ? error->text() : error->localized_description;
                               // Posted to the application object so the call runs on the main
                               // thread; self is checked there, after the queued hop, not in the
                               // manager's thread.
                               QMetaObject::invokeMethod(app, [self, label, text, manager] {
                                 if (self) self->signalled(label, text, manager);
                               }, Qt::QueuedConnection);
                             });
}

void PopoverContent::signalled(const QString& label, const std::optional<std::string>& error,
                               std::shared_ptr<fp::Manager> manager) {
  if (error) {
    LogMetadata meta{{"error", *error}};
    if (!label.isEmpty()) meta["drive"] = label.toStdString();
    Logger::shared().warning("Could not signal enumerator", std::move(meta));
    // A host that is not there fails every signal the same way: said once for all of them.
    const QString why = QString::fromStdString(*error);
    // Failures are grouped by error text. For example, the root fails with "host down" (all set)
    // and drive A fails with the same text (drives becomes [A]): one entry results, and because
    // all is set refreshProblem prints "Could not refresh the drives' folders: host down".
    auto same = std::find_if(failures_.begin(), failures_.end(), [&](const Failure& f) { return f.error == why; });
    if (same == failures_.end()) same = failures_.insert(failures_.end(), Failure{why, {}, false});
    if (label.isEmpty()) {
      same->all = true;
    } else {
      same->drives.append(label);
    }
  }
  // A failure does not stop the refresh: the next container is signalled whether or not this one
  // succeeded.
  signalNext(std::move(manager));
}

}  // namespace ferrymount::menubar
