#include "Ferrymount/Preferences/ConnectionsPane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Ferrymount/MenuBar/AddConnectionView.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/Preferences/DriveEditor.h"
#include "Ferrymount/UI/Icons.h"

namespace ferrymount::preferences {

ConnectionsPane::ConnectionsPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("connectionsPane");
  setMinimumSize(700, 400);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(18, 18, 18, 18);
  outer->setSpacing(12);
  problem_ = new QLabel(this);
  problem_->setObjectName("driveListProblem");
  problem_->setWordWrap(true);
  problem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  problem_->setAccessibleName(tr("Drive list problem"));
  outer->addWidget(problem_);
  auto* layout = new QHBoxLayout();
  layout->setSpacing(18);
  outer->addLayout(layout, 1);

  // Left: the drives, and under them the buttons that add and remove them.
  auto* left = new QVBoxLayout();
  left->setSpacing(0);
  list_ = new QListWidget(this);
  list_->setObjectName("connectionList");
  list_->setAccessibleName(tr("Connections"));
  list_->setIconSize(QSize(24, 24));
  list_->setFixedWidth(230);
  list_->setSpacing(1);
  left->addWidget(list_, 1);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  // The kinds to add open above the button; a kind chosen there starts adding a drive of it.
  add_ = new menubar::AddConnectionButton(this);
  add_->setObjectName("addConnectionButton");
  add_->setToolTip(tr("Add a connection"));
  add_->setFocusPolicy(Qt::StrongFocus);
  connect(add_, &menubar::AddConnectionButton::chosen, this, &ConnectionsPane::addConnectionRequested);
  remove_ = new QToolButton(this);
  remove_->setObjectName("removeConnectionButton");
  remove_->setIcon(ui::symbol("minus"));
  remove_->setToolTip(tr("Remove the selected connection"));
  remove_->setAccessibleName(tr("Remove connection"));
  remove_->setFocusPolicy(Qt::StrongFocus);
  connect(remove_, &QToolButton::clicked, this, &ConnectionsPane::confirmRemoval);
  buttons->addWidget(add_, 1);
  buttons->addWidget(remove_);
  left->addSpacing(6);
  left->addLayout(buttons);
  layout->addLayout(left);

  // Right: the chosen drive, or a hint.
  detail_ = new QStackedWidget(this);
  detail_->setObjectName("connectionDetail");
  auto* hint = new QLabel(tr("Select a connection, or add one with Add Connection."), detail_);
  hint->setObjectName("connectionHint");
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  hint->setForegroundRole(QPalette::PlaceholderText);
  detail_->addWidget(hint);
  editor_ = new DriveEditor(store_, false, detail_);
  connect(editor_, &DriveEditor::saved, this, &ConnectionsPane::driveSaved);
  detail_->addWidget(editor_);
  layout->addWidget(detail_, 1);

  connect(list_, &QListWidget::currentRowChanged, this, &ConnectionsPane::showSelection);
  connect(&store_, &Store::drivesChanged, this, &ConnectionsPane::refresh);
  connect(&store_, &Store::driveListProblemChanged, this, &ConnectionsPane::refresh);
  refresh();
}

void ConnectionsPane::refresh() {
  const int row = list_->currentRow();
  // Rebuilt quietly: a passing "no selection" would take the editor away from the user typing.
  const QSignalBlocker quiet(list_);
  list_->clear();
  for (Drive* d : store_.drives()) {
    auto* item = new QListWidgetItem(ui::driveTypeIcon(d->type().typeName()), d->name(), list_);
    item->setToolTip(d->type().rawValue());
    item->setSizeHint(QSize(0, 34));
    // A drive's name or status changes without the list changing.
    connect(d, &Drive::changed, this, &ConnectionsPane::refresh, Qt::UniqueConnection);
  }
  problem_->setText(store_.driveListProblem());
  problem_->setVisible(!store_.driveListProblem().isEmpty());
  // A drive added or removed selects the last drive (a drive just added is the one to edit); a
  // change within the drives, or a drive replaced by its saved copy, keeps the selection.
  QStringList ids;
  for (const Drive* d : store_.drives()) ids << d->stableIdText();
  const bool listChanged = ids != shownIds_;
  shownIds_ = ids;
  list_->setCurrentRow(listChanged ? list_->count() - 1 : qMin(row, list_->count() - 1));
  showSelection();
}

void ConnectionsPane::selectDrive(int index) { list_->setCurrentRow(index); }

void ConnectionsPane::showSelection() {
  const int row = list_->currentRow();
  remove_->setEnabled(row >= 0);
  if (row < 0 || row >= store_.drives().size()) {
    editor_->setDrive(nullptr);
    detail_->setCurrentIndex(0);
    return;
  }
  // The editor works on the listed drive itself, so the list follows its edits at once.
  Drive* d = store_.drives().at(row);
  store_.setEditingDrive(d);
  editor_->setDrive(d);
  detail_->setCurrentIndex(1);
}

void ConnectionsPane::confirmRemoval() {
  const int row = list_->currentRow();
  if (row < 0 || row >= store_.drives().size()) return;
  // The drive is named by its engine id: the list may change while the question is open.
  const QString driveID = store_.drives().at(row)->stableIdText();
  auto* ask = new QMessageBox(QMessageBox::Warning, tr("Remove Connection"),
                             tr("Are you sure you want to delete this connection?"), QMessageBox::NoButton, window());
  ask->setObjectName("removeConnectionConfirmation");
  ask->setInformativeText(tr("This cannot be undone"));
  QPushButton* remove = ask->addButton(tr("Delete"), QMessageBox::DestructiveRole);
  remove->setObjectName("confirmRemoveButton");
  QPushButton* cancel = ask->addButton(QMessageBox::Cancel);
  ask->setDefaultButton(cancel);
  ask->setEscapeButton(cancel);
  ask->setWindowModality(Qt::ApplicationModal);
  ask->setAttribute(Qt::WA_DeleteOnClose);
  connect(ask, &QMessageBox::finished, this, [this, ask, remove, driveID] {
    if (ask->clickedButton() == remove) emit removeConnectionRequested(driveID);
  });
  // Shown rather than opened: open() would make it window-modal.
  ask->show();
}

}  // namespace ferrymount::preferences
