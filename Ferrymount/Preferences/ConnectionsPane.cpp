#include "Ferrymount/Preferences/ConnectionsPane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Ferrymount/App/DriveDirectory.h"
#include "Ferrymount/UI/Icons.h"

namespace ferrymount::preferences {

ConnectionsPane::ConnectionsPane(app::DriveDirectory& drives, QWidget* parent) : QWidget(parent), drives_(drives) {
  setObjectName("connectionsPane");
  setMinimumSize(700, 400);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(18);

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
  connect(remove_, &QToolButton::clicked, this, [this] {
    if (list_->currentRow() >= 0) emit removeConnectionRequested(list_->currentRow());
  });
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
  connect(&drives_, &app::DriveDirectory::changed, this, &ConnectionsPane::refresh);
  refresh();
}

void ConnectionsPane::refresh() {
  const int row = list_->currentRow();
  list_->clear();
  for (const app::DriveSummary& d : drives_.drives()) {
    auto* item = new QListWidgetItem(ui::driveTypeIcon(d.typeName), d.name, list_);
    item->setToolTip(d.displayType);
    item->setSizeHint(QSize(0, 34));
  }
  addMenu_->clear();
  for (const app::DriveKind& kind : drives_.kinds()) {
    QAction* a = addMenu_->addAction(ui::driveTypeIcon(kind.typeName), kind.displayName);
    a->setObjectName("add_" + kind.typeName);
    const QString type = kind.typeName;
    connect(a, &QAction::triggered, this, [this, type] { emit addConnectionRequested(type); });
  }
  add_->setEnabled(!drives_.kinds().isEmpty());
  list_->setCurrentRow(qMin(row, list_->count() - 1));
  showSelection();
}

void ConnectionsPane::selectDrive(int index) { list_->setCurrentRow(index); }

void ConnectionsPane::showSelection() {
  const int row = list_->currentRow();
  remove_->setEnabled(row >= 0);
  if (row < 0 || row >= drives_.drives().size()) {
    detail_->setCurrentIndex(0);
    return;
  }
  const app::DriveSummary& d = drives_.drives().at(row);
  detailIcon_->setPixmap(ui::driveTypeIcon(d.typeName).pixmap(40, 40));
  detailName_->setText(d.name);
  detailKind_->setText(d.displayType);
  detailStatus_->setText(d.status);
  detail_->setCurrentIndex(1);
}

}  // namespace ferrymount::preferences
