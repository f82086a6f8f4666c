/*
 * Shows the store's recent drive activity in the menu bar. ActivityModel mirrors the store's list
 * into its own rows, ActivityDelegate paints each row, and ActivityListView stacks an up-to-date
 * page with the list page. The model hears of changes through Store::activityChanged and catches
 * up on a later event-loop turn: it inserts new entries, then reports every row changed. On each
 * insertion or change the view picks its page and starts or stops a 100 ms repaint timer that
 * turns the spinners while a transfer runs. Clicking a row reveals the item's local path in the
 * workspace.
 */
#include "Ferrymount/MenuBar/ActivityList.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/DriveActivity.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Formatters.h"
#include "Ferrymount/UI/Icons.h"
#include "Ferrymount/UI/Workspace.h"

namespace ferrymount::menubar {

namespace {

QDateTime toDateTime(std::chrono::system_clock::time_point t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

QColor secondaryColor(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

// "folder" is drawn as a symbol; any other name is looked up as a file type icon.
QIcon iconFor(const QString& name) {
  return name == QLatin1String("folder") ? ui::symbol("folder") : ui::fileTypeIcon(name);
}

}  // namespace

QString activityIconName(const DriveActivity& entry) {
  // An empty path, or one ending in '/', is treated as a folder; otherwise the icon follows the
  // entry's name.
  if (entry.path.empty() || entry.path.back() == '/') return QStringLiteral("folder");
  return ui::fileTypeIconName(QString::fromStdString(entry.name()));
}

ActivityModel::ActivityModel(Store& store, QObject* parent)
    : QAbstractListModel(parent), store_(store), now_([] { return QDateTime::currentDateTime(); }) {
  connect(&store_, &Store::activityChanged, this, &ActivityModel::scheduleSync);
  // The first sync fills the rows at once, without waiting for a change.
  sync();
}

// The store announces a change before it makes it, and a burst of engine messages announces
// many: the rows catch up once, after the burst.
void ActivityModel::scheduleSync() {
  if (syncPending_) return;
  syncPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // A direct sync() in the meantime clears the flag, so this turn then does nothing. The this
    // context drops the call if the model is destroyed first.
    if (syncPending_) sync();
  });
}

void ActivityModel::sync() {
  syncPending_ = false;
  const auto& list = store_.activity();
  // The store's list only grows by insertions: walk both and insert each run of new entries.
  qsizetype i = 0;
  while (i < list.size()) {
    const auto at = static_cast<std::size_t>(i);
    // Worked case: rows A,C and list A,B,C. A matches. At row 1, C differs from B, so end walks
    // past B and stops at C, which equals rows_[1]. B is inserted at 1, and the walk goes on at C.
    if (at < rows_.size() && rows_[at] == list[i]) {
      ++i;
      continue;
    }
    qsizetype end = i;
    while (end < list.size() && (at >= rows_.size() || list[end] != rows_[at])) ++end;
    // The insertion is announced before it happens and closed after it, as attached views require.
    beginInsertRows({}, int(i), int(end - 1));
    rows_.insert(rows_.begin() + i, list.begin() + i, list.begin() + end);
    endInsertRows();
    i = end;
  }
  // Recounted from scratch each time, because entries change their running state in place.
  running_ = 0;
  for (const auto& e : rows_) running_ += e->isRunning();
  // Progress and times change in place; the view repaints only the rows it shows.
  if (!rows_.empty()) emit dataChanged(index(0), index(int(rows_.size()) - 1));
}

int ActivityModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

std::shared_ptr<DriveActivity> ActivityModel::entry(int row) const {
  // An out-of-range row gives null, which data() turns into an empty value.
  return row >= 0 && std::size_t(row) < rows_.size() ? rows_[std::size_t(row)] : nullptr;
}

QVariant ActivityModel::data(const QModelIndex& index, int role) const {
  const auto e = entry(index.row());
  if (!e) return {};
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return QString::fromStdString(e->name());
    case DescriptionRole:
      return QString::fromStdString(e->activityDescription());
    case RunningRole:
      return e->isRunning();
    case ProgressRole:
      return e->progress;
    case TimeRole:
      // Measured against now_, so the text changes between repaints even when the entry does not.
      return ui::relativeTime(toDateTime(e->timestamp), now_());
    case IconNameRole:
      return activityIconName(*e);
    case Qt::AccessibleTextRole:
      return QString::fromStdString(e->name() + ", " + e->activityDescription());
    default:
      return {};
  }
}

QSize ActivityDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return QSize(option.rect.width(), rowHeight);
}

void ActivityDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  const QRect r = option.rect;
  // This state arrives only because the view turns on mouse tracking and the viewport's hover
  // attribute.
  if (option.state & QStyle::State_MouseOver) p->fillRect(r, QColor(0, 0, 0, 64));

  const int margin = 8;
  const QRect iconRect(r.left() + margin, r.top() + (r.height() - 30) / 2, 30, 30);
  iconFor(index.data(ActivityModel::IconNameRole).toString()).paint(p, iconRect);

  // Right column: bar and spinner while the transfer runs, then the time.
  const int rightWidth = 78;
  const QRect right(r.right() - margin - rightWidth, r.top() + 4, rightWidth, r.height() - 8);
  QFont foot = option.font;
  foot.setPixelSize(10);
  p->setFont(foot);
  p->setPen(secondaryColor(option.palette));
  const QRect timeRect(right.left(), right.bottom() - 14, right.width(), 14);
  p->drawText(timeRect, Qt::AlignRight | Qt::AlignVCenter, index.data(ActivityModel::TimeRole).toString());
  if (index.data(ActivityModel::RunningRole).toBool()) {
    QStyleOptionProgressBar bar;
    // The bar stops 14 pixels short, leaving room for the 9-pixel spinner at the right.
    bar.rect = QRect(right.left(), right.top() + 6, right.width() - 14, 8);
    bar.minimum = 0;
    bar.maximum = 1000;
    // Progress is a fraction scaled to the bar's range of 0 to 1000: 0.42 becomes 420.
    bar.progress = int(index.data(ActivityModel::ProgressRole).toDouble() * 1000);
    bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
    bar.palette = option.palette;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, p);
    // The spinner: an arc that turns with the clock (the view repaints while transfers run).
    const QRectF spin(right.right() - 9, right.top() + 5, 9, 9);
    QPen pen(secondaryColor(option.palette), 1.5);
    pen.setCapStyle(Qt::RoundCap);
    p->setPen(pen);
    p->setRenderHint(QPainter::Antialiasing);
    // One turn per second: at 250 ms past the second the arc starts at -90 degrees, and negative
    // angles run clockwise. drawArc takes sixteenths of a degree, hence the factors of 16.
    const int angle = -(QTime::currentTime().msecsSinceStartOfDay() % 1000) * 360 / 1000;
    p->drawArc(spin, angle * 16, 270 * 16);
  }

  // Name and description between icon and the right column.
  const int textLeft = iconRect.right() + margin;
  // The text takes the space left between the icon and the right column, less a margin.
  const QRect textRect(textLeft, r.top() + 5, right.left() - margin - textLeft, r.height() - 10);
  QFont title = option.font;
  title.setPixelSize(15);
  const QFontMetrics tm(title);
  p->setFont(title);
  p->setPen(option.palette.color(QPalette::Text));
  const QRect nameRect(textRect.left(), textRect.top(), textRect.width(), tm.height());
  // Eliding in the middle keeps both the start of a long name and its extension.
  p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
              tm.elidedText(index.data(ActivityModel::NameRole).toString(), Qt::ElideMiddle, nameRect.width()));
  QFont body = option.font;
  body.setPixelSize(13);
  body.setWeight(QFont::Light);
  p->setFont(body);
  p->setPen(secondaryColor(option.palette));
  p->drawText(QRect(textRect.left(), nameRect.bottom() + 2, textRect.width(), QFontMetrics(body).height()),
              Qt::AlignLeft | Qt::AlignVCenter, index.data(ActivityModel::DescriptionRole).toString());
  p->restore();
}

ActivityListView::ActivityListView(Store& store, QWidget* parent) : QStackedWidget(parent), store_(store) {
  setObjectName("activityList");

  auto* empty = new QWidget(this);
  empty->setObjectName("activityEmpty");
  auto* emptyLayout = new QVBoxLayout(empty);
  emptyLayout->addStretch();
  auto* shield = new QLabel(empty);
  shield->setObjectName("activityEmptyImage");
  {
    // The symbol in gray, whatever the theme's colours.
    QPixmap pm = ui::drawnSymbol("checkmark.shield").pixmap(QSize(70, 80), devicePixelRatioF());
    // SourceIn keeps the pixmap's alpha and replaces its colour, so the shape stays and only the
    // tint changes.
    QPainter tint(&pm);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(pm.rect(), QColor(Qt::gray));
    tint.end();
    shield->setPixmap(pm);
  }
  shield->setFixedSize(70, 80);
  shield->setAlignment(Qt::AlignCenter);
  auto* upToDate = new QLabel(tr("Your files are up to date"), empty);
  upToDate->setObjectName("activityEmptyText");
  QPalette pal = upToDate->palette();
  pal.setColor(QPalette::WindowText, secondaryColor(pal));
  upToDate->setPalette(pal);
  emptyLayout->addWidget(shield, 0, Qt::AlignHCenter);
  emptyLayout->addWidget(upToDate, 0, Qt::AlignHCenter);
  emptyLayout->addStretch();
  // The empty page is added first and the list page second; refresh relies on these being indexes
  // 0 and 1.
  addWidget(empty);

  auto* page = new QWidget(this);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->setSpacing(0);
  auto* header = new QLabel(tr("Recent Activity"), page);
  header->setObjectName("activityHeader");
  header->setContentsMargins(10, 6, 10, 4);
  QFont headerFont = header->font();
  headerFont.setPixelSize(11);
  headerFont.setWeight(QFont::DemiBold);
  header->setFont(headerFont);
  header->setPalette(pal);
  pageLayout->addWidget(header);

  model_ = new ActivityModel(store_, this);
  list_ = new QListView(page);
  list_->setObjectName("activityRows");
  list_->setAccessibleName(tr("Recent Activity"));
  list_->setModel(model_);
  list_->setItemDelegate(new ActivityDelegate(list_));
  list_->setUniformItemSizes(true);  // rows are laid out by arithmetic, not measured one by one
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setMouseTracking(true);
  list_->viewport()->setAttribute(Qt::WA_Hover);
  list_->viewport()->setAutoFillBackground(false);
  pageLayout->addWidget(list_);
  addWidget(page);

  connect(list_, &QListView::clicked, this, &ActivityListView::activate);

  spinner_ = new QTimer(this);
  spinner_->setInterval(100);
  // Each tick repaints the visible rows, which turns the spinners and brings relative times up to
  // date.
  connect(spinner_, &QTimer::timeout, list_->viewport(), qOverload<>(&QWidget::update));

  connect(model_, &QAbstractItemModel::rowsInserted, this, &ActivityListView::refresh);
  // dataChanged follows each sync that has rows, so the page and the timer are rechecked after
  // each change in the store.
  connect(model_, &QAbstractItemModel::dataChanged, this, &ActivityListView::refresh);
  refresh();
}

void ActivityListView::refresh() {
  setCurrentIndex(model_->rowCount() == 0 ? 0 : 1);
  // Checking isActive keeps each change from restarting the timer, which would keep putting off
  // its next tick.
  if (model_->anyRunning() && !spinner_->isActive()) spinner_->start();
  if (!model_->anyRunning()) spinner_->stop();
}

QString ActivityListView::revealPath(const DriveActivity& entry) {
  // An entry without a connection name has no local path; the empty result makes activate do
  // nothing.
  if (!entry.connectionName) return {};
  return AppFolders::driveItemPath(QString::fromStdString(*entry.connectionName), QString::fromStdString(entry.path));
}

void ActivityListView::activate(const QModelIndex& index) {
  const auto e = model_->entry(index.row());
  if (!e) return;
  const QString target = revealPath(*e);
  if (!target.isEmpty()) ui::Workspace::shared().revealItems({target});
}

}  // namespace ferrymount::menubar
