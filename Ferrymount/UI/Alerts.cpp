#include "Ferrymount/UI/Alerts.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSpacerItem>

namespace ferrymount::ui {

namespace {
// Room for the window's icon, its close, minimise and maximise buttons and the bar's margins.
constexpr int kTitleBarControls = 170;
constexpr char kSpacerProperty[] = "fmTitleSpacer";
}  // namespace

void AlertTitles::install() {
  static QPointer<AlertTitles> installed;
  if (installed || !qApp) return;
  installed = new AlertTitles(qApp);
  qApp->installEventFilter(installed);
}

int AlertTitles::titleBarWidth(const QString& title) {
  // Title bars set their titles in the desktop's font, often in bold.
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + kTitleBarControls;
}

bool AlertTitles::eventFilter(QObject* watched, QEvent* event) {
  // Before the box's own show step, which fixes its size from its layout.
  if (event->type() != QEvent::Show) return false;
  auto* box = qobject_cast<QMessageBox*>(watched);
  if (!box || box->windowTitle().isEmpty()) return false;
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!grid) return false;
  int width = titleBarWidth(box->windowTitle());
  if (const QScreen* screen = box->screen()) width = qMin(width, screen->availableGeometry().width() * 9 / 10);
  const QMargins margins = grid->contentsMargins();
  width -= margins.left() + margins.right();
  // One spacer per box, across the whole grid, sized anew for the title of each showing. The box
  // builds a new grid when its texts change: the spacer is then added to that one.
  const auto kept = box->property(kSpacerProperty).value<quintptr>();
  QSpacerItem* spacer = nullptr;
  for (int i = 0; kept && i < grid->count(); ++i) {
    if (reinterpret_cast<quintptr>(grid->itemAt(i)) == kept) spacer = grid->itemAt(i)->spacerItem();
  }
  if (!spacer) {
    spacer = new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
    box->setProperty(kSpacerProperty, QVariant::fromValue(reinterpret_cast<quintptr>(spacer)));
  } else {
    spacer->changeSize(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    grid->invalidate();
  }
  return false;
}

}  // namespace ferrymount::ui
