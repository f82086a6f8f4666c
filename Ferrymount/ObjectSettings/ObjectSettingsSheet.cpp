/*
 * Builds a dialog with the object's caption, one slot for a pane and a Close row; showPane fills
 * the slot with makePane's pane for the state's mode and swaps it whenever that mode changes.
 */
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/ObjectSettings/ObjectPanes.h"

namespace ferrymount::objectsettings {

ObjectSettingsSheet::ObjectSettingsSheet(FPState& state, BucketService& service, const QString& caption,
                                         Store* store, QWidget* parent)
    : QDialog(parent), state_(state), service_(service), store_(store) {
  setObjectName(QStringLiteral("objectSettingsSheet"));
  setWindowTitle(caption);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(caption, this);
  title->setObjectName(QStringLiteral("objectCaption"));
  title->setTextInteractionFlags(Qt::TextSelectableByMouse);
  title->setWordWrap(true);
  layout->addWidget(title);
  // A layout of its own, so each new pane lands between the caption and the Close row.
  paneSlot_ = new QVBoxLayout;
  layout->addLayout(paneSlot_);
  auto* close = new QPushButton(tr("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  // Enter should go to the pane's default button rather than close the sheet.
  close->setAutoDefault(false);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 10, 10, 10);
  row->addStretch();
  row->addWidget(close);
  layout->addLayout(row);
  // The dialog takes each pane's size hint, so it resizes when the pane is swapped.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(close, &QPushButton::clicked, this, [this] {
    // Pending replies are not waited for: the panes that would take them go with the sheet.
    if (state_.extensionContext) {
      state_.extensionContext->completeRequest();
    } else {
      reject();
    }
  });
  connect(&state_, &FPState::modeChanged, this, &ObjectSettingsSheet::showPane);
  showPane();
}

// The pane goes first: the state it uses may go with the sheet's other children.
ObjectSettingsSheet::~ObjectSettingsSheet() { delete pane_; }

void ObjectSettingsSheet::showPane() {
  // On the first call pane_ is null and the delete does nothing; afterwards the old pane goes
  // before its replacement is added.
  delete pane_;
  pane_ = makePane(state_, service_, store_, this);
  paneSlot_->addWidget(pane_);
}

}  // namespace ferrymount::objectsettings
