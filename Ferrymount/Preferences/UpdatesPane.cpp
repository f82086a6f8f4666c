/*
 * Builds the Updates pane around an update checker and keeps it in step with that checker. The
 * constructor lays out the heading, the result and last-checked labels and the check button. It
 * then wires the button to start a background check, and wires the checker's started and finished
 * signals to refresh(). refresh() reads the checker's checking state and last result each time, so
 * the pane keeps no copy of either.
 */
#include "Ferrymount/Preferences/UpdatesPane.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Ferrymount/App/UpdateCheck.h"
#include "Ferrymount/UI/Formatters.h"
#include "Ferrymount/UI/Icons.h"

namespace ferrymount::preferences {

UpdatesPane::UpdatesPane(app::UpdateChecker& checker, QWidget* parent) : QWidget(parent), checker_(checker) {
  setObjectName("updatesPane");
  setMinimumWidth(480);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(12);

  auto* heading = new QHBoxLayout();
  heading->setSpacing(14);
  auto* icon = new QLabel(this);
  icon->setPixmap(ui::applicationIcon().pixmap(48, 48));
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  auto* name = new QLabel(tr("Ferrymount"), this);
  QFont nameFont = name->font();
  nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
  nameFont.setBold(true);
  name->setFont(nameFont);
  auto* version = new QLabel(tr("Current Version: %1").arg(checker_.currentVersion()), this);
  version->setObjectName("currentVersionLabel");
  version->setTextInteractionFlags(Qt::TextSelectableByMouse);
  names->addWidget(name);
  names->addWidget(version);
  heading->addWidget(icon);
  heading->addLayout(names, 1);
  layout->addLayout(heading);

  result_ = new QLabel(this);
  result_->setObjectName("updateResultLabel");
  result_->setWordWrap(true);
  result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  checked_ = new QLabel(this);
  checked_->setObjectName("lastCheckedLabel");
  checked_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(result_);
  layout->addWidget(checked_);

  auto* row = new QHBoxLayout();
  check_ = new QPushButton(tr("Check for update..."), this);
  check_->setObjectName("checkForUpdatesButton");
  check_->setDefault(true);
  row->addWidget(check_);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addStretch(1);

  // The click only starts the check. The pane learns how the check is going through the two
  // signals below, not from the button.
  connect(check_, &QPushButton::clicked, &checker_, &app::UpdateChecker::checkInBackground);
  connect(&checker_, &app::UpdateChecker::started, this, &UpdatesPane::refresh);
  connect(&checker_, &app::UpdateChecker::finished, this, &UpdatesPane::refresh);
  // Called once here, so the pane shows the checker's present state before any signal arrives,
  // such as a result from a check made before the pane existed.
  refresh();
}

void UpdatesPane::refresh() {
  // Disabled while a check runs, so this pane cannot start a second check on top of it.
  check_->setEnabled(!checker_.checking());
  if (checker_.checking()) {
    result_->setText(tr("Checking for updates…"));
  } else if (const auto& last = checker_.lastResult()) {
    result_->setText(last->message);
  } else {
    result_->setText(tr("Ferrymount looks for a newer version shortly after it starts."));
  }
  // Read again apart from the branch above, so the time of the last check stays shown even while a
  // new check is running.
  const auto& last = checker_.lastResult();
  checked_->setText(last ? tr("Last checked %1").arg(ui::relativeTime(last->checkedAt, QDateTime::currentDateTime()))
                         : QString());
  // Hidden when there is no result, so the empty label takes no room under the result text.
  checked_->setVisible(last.has_value());
}

}  // namespace ferrymount::preferences
