#include "Ferrymount/Preferences/ConnectionsPane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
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

  // Left: the drives and the buttons that add and remove them, joined like one control.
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
  buttons->setSpacing(0);
  add_ = new QToolButton(this);
  add_->setObjectName("addConnectionButton");
  add_->setIcon(ui::symbol("plus"));
  add_->setToolTip(tr("Add a connection"));
  add_->setAccessibleName(tr("Add connection"));
  add_->setPopupMode(QToolButton::InstantPopup);
  add_->setFocusPolicy(Qt::StrongFocus);
  addMenu_ = new QMenu(add_);
  addMenu_->setObjectName("addConnectionMenu");
  add_->setMenu(addMenu_);
  remove_ = new QToolButton(this);
  remove_->setObjectName("removeConnectionButton");
  remove_->setIcon(ui::symbol("minus"));
  remove_->setToolTip(tr("Remove the selected connection"));
  remove_->setAccessibleName(tr("Remove connection"));
  remove_->setFocusPolicy(Qt::StrongFocus);
  connect(remove_, &QToolButton::clicked, this, &ConnectionsPane::confirmRemoval);
  buttons->addWidget(add_);
  buttons->addWidget(remove_);
  buttons->addStretch(1);
  left->addLayout(buttons);
  layout->addLayout(left);

  // Right: the chosen drive, or a hint.
  detail_ = new QStackedWidget(this);
  detail_->setObjectName("connectionDetail");
  auto* hint = new QLabel(tr("Select a connection, or add one with the + button."), detail_);
  hint->setObjectName("connectionHint");
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  hint->setForegroundRole(QPalette::PlaceholderText);
  detail_->addWidget(hint);
  auto* card = new QWidget(detail_);
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  cardLayout->setSpacing(14);
  auto* heading = new QHBoxLayout();
  heading->setSpacing(12);
  detailIcon_ = new QLabel(card);
  detailName_ = new QLabel(card);
  detailName_->setObjectName("connectionName");
  QFont nameFont = detailName_->font();
  nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
  nameFont.setBold(true);
  detailName_->setFont(nameFont);
  detailName_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  heading->addWidget(detailIcon_);
  heading->addWidget(detailName_, 1);
  cardLayout->addLayout(heading);
  auto* form = new QFormLayout();
  form->setLabelAlignment(Qt::AlignRight);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(8);
  detailKind_ = new QLabel(card);
  detailKind_->setObjectName("connectionKind");
  detailStatus_ = new QLabel(card);
  detailStatus_->setObjectName("connectionStatus");
  detailStatus_->setWordWrap(true);
  form->addRow(tr("Kind:"), detailKind_);
  form->addRow(tr("Status:"), detailStatus_);
  cardLayout->addLayout(form);
  cardLayout->addStretch(1);
  detail_->addWidget(card);
  layout->addWidget(detail_, 1);

  connect(list_, &QListWidget::currentRowChanged, this, &ConnectionsPane::showSelection);
  for (DriveType kind : DriveType::allCases()) {
    QAction* a = addMenu_->addAction(ui::driveTypeIcon(kind.typeName()), kind.rawValue());
    a->setObjectName("add_" + kind.typeName());
    connect(a, &QAction::triggered, this, [this, kind] { emit addConnectionRequested(kind); });
  }
  connect(&store_, &Store::drivesChanged, this, &ConnectionsPane::refresh);
  connect(&store_, &Store::driveListProblemChanged, this, &ConnectionsPane::refresh);
  refresh();
}

void ConnectionsPane::refresh() {
  const int row = list_->currentRow();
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
  list_->setCurrentRow(qMin(row, list_->count() - 1));
  showSelection();
}

void ConnectionsPane::selectDrive(int index) { list_->setCurrentRow(index); }

void ConnectionsPane::showSelection() {
  const int row = list_->currentRow();
  remove_->setEnabled(row >= 0);
  if (row < 0 || row >= store_.drives().size()) {
    detail_->setCurrentIndex(0);
    return;
  }
  const Drive* d = store_.drives().at(row);
  detailIcon_->setPixmap(ui::driveTypeIcon(d->type().typeName()).pixmap(40, 40));
  detailName_->setText(d->name());
  detailKind_->setText(d->type().rawValue());
  detailStatus_->setText(d->statusMessage());
  detail_->setCurrentIndex(1);
}

void ConnectionsPane::confirmRemoval() {
  const int row = list_->currentRow();
  if (row < 0 || row >= store_.drives().size()) return;
  // The drive is named by its engine id: the list may change while the question is open.
  const QString driveID = store_.drives().at(row)->stableIdText();
  const QString name = store_.drives().at(row)->name();
  auto* ask = new QMessageBox(QMessageBox::Warning, tr("Remove Connection"),
                             tr("Remove the connection \u201c%1\u201d?").arg(name), QMessageBox::Cancel, window());
  ask->setObjectName("removeConnectionConfirmation");
  ask->setInformativeText(tr("Its folder is no longer shown on this computer. The files on the service are not touched."));
  QPushButton* remove = ask->addButton(tr("Remove"), QMessageBox::DestructiveRole);
  remove->setObjectName("confirmRemoveButton");
  ask->setDefaultButton(QMessageBox::Cancel);
  ask->setWindowModality(Qt::WindowModal);
  ask->setAttribute(Qt::WA_DeleteOnClose);
  connect(ask, &QMessageBox::finished, this, [this, ask, remove, driveID] {
    if (ask->clickedButton() == remove) emit removeConnectionRequested(driveID);
  });
  ask->open();
}

}  // namespace ferrymount::preferences
