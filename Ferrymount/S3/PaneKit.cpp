/*
 * Builds the widgets shared by the S3 settings panes. RadioChoices maps int values to rows of a
 * button group and reports only user clicks. BucketPaneFrame wraps a pane's controls with an Apply
 * button, whose enabled state follows the store's selected bucket and a local applying flag.
 * apply() hands the edits to the store with a callback that restores the button. When a change
 * comes back refused, that callback opens a warning, and the frame keeps a pointer to it while it
 * exists.
 */
#include "Ferrymount/S3/PaneKit.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "Ferrymount/Model/S3Settings.h"
#include "Ferrymount/Model/Store.h"

namespace ferrymount::s3 {

QLabel* actionHeadline(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("actionHeadline");
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  // 10% larger than the label's inherited font, e.g. 12 pt becomes 13.2 pt.
  font.setPointSizeF(font.pointSizeF() * 1.1);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

TitledGroup::TitledGroup(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(actionHeadline(title, this));
  auto* box = new QFrame(this);
  box->setObjectName("paneGroup");
  box->setFrameShape(QFrame::StyledPanel);
  // Controls go in the frame's layout rather than the outer one, so they sit inside the border
  // below the headline.
  content_ = new QVBoxLayout(box);
  content_->setContentsMargins(10, 8, 10, 8);
  layout->addWidget(box);
}

RadioChoices::RadioChoices(QWidget* parent) : QWidget(parent) {
  group_ = new QButtonGroup(this);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 5, 0, 5);
  layout_->setSpacing(2);
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    // Only user clicks reach here, since setChecked in show() emits no click; a row added with a
    // negative value is never announced.
    if (id >= 0) emit chosen(id);
  });
}

QAbstractButton* RadioChoices::addRow(const QString& text, std::optional<int> value, const QString& explanation) {
  auto* row = new QRadioButton(text, this);
  layout_->addWidget(row);
  // A row without a value stays out of the group, so show() can never check it and marked() never
  // reports it.
  if (value) {
    group_->addButton(row, *value);
  } else {
    row->setEnabled(false);
  }
  if (!explanation.isEmpty()) {
    auto* note = new QLabel(explanation, this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    // Indents the note so it reads as belonging to the row above it.
    note->setContentsMargins(22, 0, 0, 4);
    layout_->addWidget(note);
  }
  return row;
}

void RadioChoices::show(std::optional<int> value) {
  // No value, or a value no row stands for, falls through to clearing every row.
  QAbstractButton* row = value ? group_->button(*value) : nullptr;
  if (row) {
    row->setChecked(true);
    return;
  }
  // An exclusive group keeps one row marked; it lets go only while it is not exclusive.
  group_->setExclusive(false);
  for (QAbstractButton* b : group_->buttons()) b->setChecked(false);
  group_->setExclusive(true);
}

std::optional<int> RadioChoices::marked() const {
  const int id = group_->checkedId();
  // checkedId() is -1 when no grouped row is checked.
  return id < 0 ? std::nullopt : std::optional<int>(id);
}

// Every button child, with or without a value, in the order findChildren gives them.
QList<QAbstractButton*> RadioChoices::rows() const { return findChildren<QAbstractButton*>(); }

void onReturn(QWidget* pane, QPushButton* button, std::function<void()> press) {
  // A push button is a default button only inside a dialog: Return is taken here, for the pane
  // that is shown.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), pane);
    // Active while focus is anywhere inside the pane, so each pane handles its own Return.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, pane, [button, press] {
      // The enabled state is read at each press, so a disabled Apply ignores Return.
      if (button->isEnabled()) press();
    });
  }
}

BucketPaneFrame* BucketPaneFrame::filling(QWidget* pane, Store& store, const QString& title) {
  auto* layout = new QVBoxLayout(pane);
  // Zero margins let the frame fill the pane edge to edge.
  layout->setContentsMargins(0, 0, 0, 0);
  auto* frame = new BucketPaneFrame(store, title, pane);
  layout->addWidget(frame);
  return frame;
}

BucketPaneFrame::BucketPaneFrame(Store& store, const QString& title, QWidget* parent)
    : QWidget(parent), store_(store) {
  auto* layout = new QVBoxLayout(this);
  group_ = new TitledGroup(title, this);
  layout->addWidget(group_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  apply_ = new QPushButton(tr("Apply Changes"), this);
  apply_->setObjectName("applyChanges");
  apply_->setDefault(true);
  buttons->addWidget(apply_);
  layout->addLayout(buttons);
  layout->addStretch(1);
  onReturn(this, apply_, [this] { apply(); });
  connect(apply_, &QPushButton::clicked, this, &BucketPaneFrame::apply);
  // Both a change of edits and a change of bucket can flip the dirty flag the button follows.
  connect(&store_, &Store::bucketSettingsChanged, this, &BucketPaneFrame::refresh);
  connect(&store_, &Store::selectedBucketChanged, this, &BucketPaneFrame::refresh);
  // Gives the button its first state before any store signal arrives.
  refresh();
}

void BucketPaneFrame::refresh() { apply_->setEnabled(store_.selectedBucket().dirty && !applying_); }

void BucketPaneFrame::apply() {
  // Set before refresh so the button is disabled at once and a second press cannot start another
  // apply.
  applying_ = true;
  apply_->setText(tr("Applying Changes..."));
  refresh();
  store_.applyChanges([self = QPointer<BucketPaneFrame>(this)](const Store::ApplyResult& result) {
    // The frame may be destroyed before the store answers; the QPointer is null then and nothing
    // is touched.
    if (!self) return;
    self->applying_ = false;
    self->apply_->setText(tr("Apply Changes"));
    self->refresh();
    // The store has put a refused change back already, or kept it; the user is told why.
    if (result.change && !result.failure.isEmpty()) self->showFailure(result.failure);
  }, keepRefused_);
}

QLabel* granteeLabel(const S3User& grantee, int width, QWidget* parent) {
  // With no display name, the text after the last '/' is used: "groups/global/AllUsers" gives
  // "AllUsers", and an id without '/' is used whole.
  const QString name = grantee.displayName.isEmpty() ? grantee.ID.section('/', -1) : grantee.displayName;
  auto* label = new QLabel(parent);
  label->setObjectName("grantee");
  label->setTextFormat(Qt::PlainText);
  label->setFixedWidth(width);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The label's margin on both sides is taken off the width before eliding.
  label->setText(label->fontMetrics().elidedText(name, Qt::ElideMiddle, width - 2 * label->margin()));
  // When the shown text is an id's tail, the tooltip carries the full id.
  label->setToolTip(grantee.displayName.isEmpty() ? grantee.ID : name);
  label->setAccessibleName(name);
  return label;
}

QMessageBox* refusalAlert(const QString& title, const QString& reason, QWidget* parent) {
  // The title is also the alert's first line: a window title may be cut short by the desktop.
  auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::Ok, parent);
  alert->setObjectName("applyFailure");
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(reason);
  // The service's reason is shown as it came, never as markup.
  if (auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    label->setTextFormat(Qt::PlainText);
  }
  alert->setWindowModality(Qt::WindowModal);
  // open() does not block. With delete-on-close the alert frees itself, and the frame's QPointer
  // to it then reads null.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->open();
  return alert;
}

void BucketPaneFrame::showFailure(const QString& message) {
  // Only the newest alert is kept; an earlier one stays open on its own.
  failure_ = refusalAlert(tr("The changes could not be applied"), message, this);
}

}  // namespace ferrymount::s3
