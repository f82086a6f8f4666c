#include "Ferrymount/MenuBar/PopoverContent.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Icons.h"

namespace ferrymount::menubar {

namespace {

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
  label->setPalette(pal);
  return label;
}

}  // namespace

PopoverContent::PopoverContent(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("popoverContent");
  setFixedWidth(width);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Header: the application's sign and name, and its menu.
  auto* header = new QWidget(this);
  header->setObjectName("popoverHeader");
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(12, 8, 6, 8);
  headerLayout->setSpacing(8);
  auto* logo = new QLabel(header);
  logo->setPixmap(ui::applicationIcon().pixmap(22, 22));
  logo->setAccessibleName(tr("Ferrymount"));
  auto* title = new QLabel(tr("Ferrymount"), header);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);
  menuButton_ = new QToolButton(header);
  menuButton_->setObjectName("preferencesButton");
  menuButton_->setIcon(ui::symbol("gearshape"));
  menuButton_->setIconSize(QSize(16, 16));
  menuButton_->setAutoRaise(true);
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setToolTip(tr("Preferences and Quit"));
  menuButton_->setAccessibleName(tr("Application menu"));
  menuButton_->setFocusPolicy(Qt::StrongFocus);
  menu_ = new QMenu(menuButton_);
  menu_->setObjectName("popoverMenu");
  QAction* prefs = menu_->addAction(tr("Preferences…"), this, &PopoverContent::preferencesRequested);
  prefs->setObjectName("preferencesAction");
  prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  menu_->addSeparator();
  QAction* quit = menu_->addAction(tr("Quit Ferrymount"), this, &PopoverContent::quitRequested);
  quit->setObjectName("quitAction");
  quit->setShortcut(QKeySequence::Quit);
  // The shortcuts work while the popover has the focus, not only inside the open menu.
  addAction(prefs);
  addAction(quit);
  for (QAction* a : {prefs, quit}) a->setShortcutContext(Qt::WindowShortcut);
  menuButton_->setMenu(menu_);
  headerLayout->addWidget(logo);
  headerLayout->addWidget(title, 1);
  headerLayout->addWidget(menuButton_);
  outer->addWidget(header);

  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Plain);
  rule->setForegroundRole(QPalette::Mid);
  outer->addWidget(rule);

  // A drive list that could not be used: the user hears why and where it was kept.
  problem_ = new QLabel(this);
  problem_->setObjectName("driveListProblem");
  problem_->setWordWrap(true);
  problem_->setContentsMargins(12, 6, 12, 6);
  problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  problem_->setAccessibleName(tr("Drive list problem"));
  outer->addWidget(problem_);

  body_ = new QStackedWidget(this);

  // With drives: the list.
  list_ = new QListWidget(body_);
  list_->setObjectName("driveList");
  list_->setAccessibleName(tr("Drives"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setIconSize(QSize(28, 28));
  list_->setSpacing(2);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setAutoFillBackground(false);
  list_->viewport()->setAutoFillBackground(false);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_->addWidget(list_);

  // Without drives: the way to add the first one.
  auto* empty = new QWidget(body_);
  empty->setObjectName("noDrivesView");
  auto* emptyLayout = new QVBoxLayout(empty);
  emptyLayout->setContentsMargins(24, 24, 24, 24);
  emptyLayout->setSpacing(10);
  auto* emptyIcon = new QLabel(empty);
  emptyIcon->setPixmap(ui::drawnSymbol("folder").pixmap(40, 40));
  emptyIcon->setAlignment(Qt::AlignHCenter);
  auto* emptyTitle = new QLabel(tr("No connections yet"), empty);
  QFont emptyFont = emptyTitle->font();
  emptyFont.setBold(true);
  emptyTitle->setFont(emptyFont);
  emptyTitle->setAlignment(Qt::AlignHCenter);
  auto* emptyText = secondaryLabel(tr("Connect a storage service to see it as a folder on this computer."), empty);
  emptyText->setWordWrap(true);
  emptyText->setAlignment(Qt::AlignHCenter);
  auto* add = new QPushButton(ui::symbol("plus"), tr("Add Connection…"), empty);
  add->setObjectName("addConnectionButton");
  add->setDefault(true);
  connect(add, &QPushButton::clicked, this, &PopoverContent::addConnectionRequested);
  emptyLayout->addWidget(emptyIcon);
  emptyLayout->addWidget(emptyTitle);
  emptyLayout->addWidget(emptyText);
  emptyLayout->addSpacing(4);
  emptyLayout->addWidget(add, 0, Qt::AlignHCenter);
  body_->addWidget(empty);
  outer->addWidget(body_);

  auto* footer = new QWidget(this);
  auto* footerLayout = new QHBoxLayout(footer);
  footerLayout->setContentsMargins(12, 6, 12, 8);
  summary_ = secondaryLabel(QString(), footer);
  summary_->setObjectName("driveSummary");
  footerLayout->addWidget(summary_);
  outer->addWidget(footer);

  connect(&store_, &Store::drivesChanged, this, &PopoverContent::refresh);
  connect(&store_, &Store::driveListProblemChanged, this, &PopoverContent::refresh);
  refresh();
}

void PopoverContent::refresh() {
  const QList<Drive*>& drives = store_.drives();
  list_->clear();
  for (Drive* d : drives) {
    const QString kind = d->type().rawValue();
    auto* item = new QListWidgetItem(ui::driveTypeIcon(d->type().typeName()), d->name() + '\n' + d->statusMessage(), list_);
    item->setToolTip(kind);
    item->setData(Qt::AccessibleTextRole, d->name() + ", " + kind + ", " + d->statusMessage());
    item->setSizeHint(QSize(width - 16, 44));
    // A drive's name or status changes without the list changing.
    connect(d, &Drive::changed, this, &PopoverContent::refresh, Qt::UniqueConnection);
  }
  problem_->setText(store_.driveListProblem());
  problem_->setVisible(!store_.driveListProblem().isEmpty());
  // The list is as tall as its rows, up to eight of them.
  const int rows = qMin<int>(drives.size(), 8);
  const int listHeight = rows * 48 + 8;
  list_->setFixedHeight(listHeight);
  body_->setCurrentIndex(drives.isEmpty() ? 1 : 0);
  body_->setFixedHeight(drives.isEmpty() ? body_->currentWidget()->sizeHint().height() : listHeight);
  if (drives.isEmpty()) {
    summary_->setText(tr("Add a connection to get started"));
  } else {
    summary_->setText(drives.size() == 1 ? tr("1 drive") : tr("%1 drives").arg(drives.size()));
  }
}

}  // namespace ferrymount::menubar
