/*
 * Holds the steps of adding a connection as pages of one window-modal dialog: a waiting page, a
 * sign-in view handed in by the caller, and an embedded new-drive DriveEditor. Callers move
 * between pages with showWaiting, showSignInPage and showEditor. A save in the editor re-emits the
 * drive id and accepts the dialog; Cancel on the editor or on the waiting page rejects it.
 */
#include "Ferrymount/Preferences/SignInSheet.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Ferrymount/Preferences/DriveEditor.h"

namespace ferrymount::preferences {

SignInSheet::SignInSheet(Store& store, QWidget* parent) : QDialog(parent) {
  setObjectName("signInSheet");
  setWindowTitle(tr("Add Connection"));
  setWindowModality(Qt::WindowModal);
  setMinimumSize(400, 300);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  pages_ = new QStackedWidget(this);
  layout->addWidget(pages_);

  waiting_ = new QWidget(pages_);
  waiting_->setObjectName("signInWaiting");
  auto* column = new QVBoxLayout(waiting_);
  column->setContentsMargins(30, 30, 30, 30);
  column->addStretch(1);
  waitingText_ = new QLabel(waiting_);
  waitingText_->setObjectName("signInWaitingText");
  waitingText_->setAlignment(Qt::AlignCenter);
  waitingText_->setWordWrap(true);
  column->addWidget(waitingText_);
  auto* busy = new QProgressBar(waiting_);
  // A range of 0 to 0 makes the bar an endless busy indicator.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  column->addWidget(busy);
  auto* cancel = new QPushButton(tr("Cancel"), waiting_);
  cancel->setObjectName("cancelSignInButton");
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(cancel, 0, Qt::AlignCenter);
  column->addStretch(1);
  pages_->addWidget(waiting_);

  editor_ = new DriveEditor(store, true, pages_);
  connect(editor_, &DriveEditor::saved, this, [this](const QString& id) {
    emit saved(id);
    accept();
  });
  connect(editor_, &DriveEditor::cancelled, this, &QDialog::reject);
  pages_->addWidget(editor_);
}

void SignInSheet::showWaiting(const QString& serviceName) {
  waitingText_->setText(tr("Connecting to your %1 account").arg(serviceName));
  pages_->setCurrentWidget(waiting_);
}

// Handing in the view already shown only brings it forward; a different view replaces the previous
// one, which is deleted.
void SignInSheet::showSignInPage(QWidget* view) {
  if (signInPage_ != view) {
    delete signInPage_;
    signInPage_ = view;
    pages_->addWidget(view);
  }
  pages_->setCurrentWidget(view);
  // The service's pages need room a form does not.
  resize(qMax(width(), 520), qMax(height(), 640));
}

void SignInSheet::showEditor(Drive* drive) {
  editor_->setDrive(drive);
  pages_->setCurrentWidget(editor_);
  // The sign-in page is done with; its browsing data goes with it.
  if (signInPage_) signInPage_->deleteLater();
  // adjustSize lets the dialog shrink back from the sign-in page's size to fit the form.
  adjustSize();
}

// Any page that is neither the editor nor the waiting page counts as the sign-in page.
SignInSheet::Page SignInSheet::page() const {
  if (pages_->currentWidget() == editor_) return Page::editor;
  if (pages_->currentWidget() == waiting_) return Page::waiting;
  return Page::signInPage;
}

}  // namespace ferrymount::preferences
