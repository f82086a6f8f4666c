/*
 * Shows the store's search results. SearchResultsModel copies them in the order picked with
 * SearchSortPopup and serves name, path, size and date roles. SearchResultDelegate paints each row
 * as two lines from those roles, and SearchResultsView stacks a sort header, a status line and the
 * list. Each change of results resets the model and may bring a new sort pop-up; changes of
 * results, searching, failure or text choose between the list and the status words. A click
 * reveals the hit's file in the drive's folder, first asking the bucket service for a path when
 * the hit carries none.
 */
#include "Ferrymount/MenuBar/SearchResults.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Formatters.h"
#include "Ferrymount/UI/Icons.h"
#include "Ferrymount/UI/Workspace.h"

namespace ferrymount::menubar {

namespace {

// A hit's title: the last component of its name.
QString lastComponent(const QString& name) { return name.mid(name.lastIndexOf('/') + 1); }

// Sizes past what a signed count holds are shown with the same units, not as negative numbers.
QString sizeText(std::uint64_t size) {
  // Sizes that fit a signed 64-bit count go to byteCount; larger ones are shown in whole EB. For
  // example, 2^64-1 ≈ 1.84e19 / 1e18 shows as "18 EB".
  if (size <= std::uint64_t(INT64_MAX)) return ui::byteCount(std::int64_t(size));
  return QLocale().toString(double(size) / 1e18, 'f', 0) + QStringLiteral(" EB");
}

// Bounds-checked like the selection lookup: out-of-range indexes give null.
Drive* driveAt(const Store& store, int index) {
  return index >= 0 && index < store.drives().size() ? store.drives()[index] : nullptr;
}

}  // namespace

// Built once on first use. The titles also serve as the order keys that orderedResults matches by
// the words they contain.
const QStringList& SearchSortPopup::titles() {
  static const QStringList t{QStringLiteral("Sort by Name"), QStringLiteral("Sort by Date"),
                             QStringLiteral("Sort by Size")};
  return t;
}

SearchSortPopup::SearchSortPopup(std::function<void(const QString&)> chosen, QWidget* parent)
    : QToolButton(parent), chosen_(std::move(chosen)) {
  setObjectName("sortPopup");
  // Starts on the name order, which the view sets on the model each time it makes a new pop-up.
  setText(titles().front());
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextOnly);
  setAutoRaise(true);  // a border only under the pointer
  // The style's menu arrow would sit on the title's last letter.
  setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::Medium);
  setFont(f);
  auto* menu = new QMenu(this);
  menu->setObjectName("sortMenu");
  for (const QString& title : titles()) {
    // Each action shows its own title on the button and passes that title to `chosen`, which sets
    // the model's order.
    menu->addAction(title, this, [this, title] {
      setText(title);
      if (chosen_) chosen_(title);
    });
  }
  setMenu(menu);
}

QList<SearchResult> orderedResults(const QList<SearchResult>& results, const QString& order) {
  // The name order keeps the store's own order unsorted. Any order naming neither Name nor Size,
  // an empty one included, sorts by date.
  if (order.contains(QLatin1String("Name"))) return results;
  QList<SearchResult> sorted = results;
  if (order.contains(QLatin1String("Size"))) {
    // Largest first; stable_sort keeps equal sizes in store order: sizes 5a, 9, 5b give 9, 5a, 5b.
    std::stable_sort(sorted.begin(), sorted.end(), [](const SearchResult& a, const SearchResult& b) { return a.size > b.size; });
  } else {
    std::stable_sort(sorted.begin(), sorted.end(), [](const SearchResult& a, const SearchResult& b) { return a.mtime > b.mtime; });
  }
  return sorted;
}

SearchResultsModel::SearchResultsModel(Store& store, QObject* parent) : QAbstractListModel(parent), store_(store) {
  connect(&store_, &Store::searchResultsChanged, this, &SearchResultsModel::rebuild);
  rebuild();
}

void SearchResultsModel::setOrder(const QString& order) {
  order_ = order;
  rebuild();
}

void SearchResultsModel::rebuild() {
  beginResetModel();
  // The model keeps its own ordered copy and resets fully rather than reporting single-row
  // changes.
  rows_ = orderedResults(store_.searchResults(), order_);
  endResetModel();
}

// A flat list: a valid parent has no rows.
int SearchResultsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// Gives null for rows outside the list, such as row -1 of an invalid index.
const SearchResult* SearchResultsModel::result(int row) const {
  return row >= 0 && row < rows_.size() ? &rows_[row] : nullptr;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
  const SearchResult* r = result(index.row());
  if (!r) return {};
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      // "a/b/c.txt" gives "c.txt"; a name without a slash comes back whole, as lastIndexOf gives
      // -1 and the slice starts at 0.
      return lastComponent(r->name);
    case PathRole:
      return r->path;
    case SizeTextRole:
      return sizeText(r->size);
    case DateTextRole:
      return ui::dateTime(r->mtime);
    case Qt::DecorationRole:
      return ui::fileTypeIcon(ui::fileTypeIconName(lastComponent(r->name)));
    case Qt::AccessibleTextRole:
      return lastComponent(r->name) + ", " + r->path;
    default:
      return {};
  }
}

QSize SearchResultDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Every row gets the same height and the view's width, which matches setUniformItemSizes.
  return QSize(option.rect.width(), rowHeight);
}

void SearchResultDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  const QRect r = option.rect;
  if (option.state & QStyle::State_Selected) {
    p->fillRect(r, option.palette.color(QPalette::Highlight).lighter(150));
  } else if (option.state & QStyle::State_MouseOver) {
    p->fillRect(r, QColor(142, 142, 147, 100));
  }
  // A 5-pixel inset; the 24x30 icon sits at the left, and the text starts 30 pixels in.
  const QRect inner = r.adjusted(5, 5, -5, -5);
  index.data(Qt::DecorationRole).value<QIcon>().paint(p, QRect(inner.left(), inner.top(), 24, 30));
  const QRect text(inner.left() + 30, inner.top(), inner.width() - 30, 30);
  QColor dim = option.palette.color(QPalette::Text);
  dim.setAlphaF(0.7);

  QFont small = option.font;
  small.setPixelSize(10);
  const QString size = index.data(SearchResultsModel::SizeTextRole).toString();
  // The size and date are measured first so the name and path are elided short of them, with 4
  // pixels of gap.
  const int sizeWidth = QFontMetrics(small).horizontalAdvance(size) + 4;
  QFont tiny = small;
  tiny.setPixelSize(8);
  tiny.setWeight(QFont::Light);
  const QString date = index.data(SearchResultsModel::DateTextRole).toString();
  const int dateWidth = QFontMetrics(tiny).horizontalAdvance(date) + 4;

  // Line heights 17 + 13 make up the 30-pixel text block beside the icon.
  const QRect line1(text.left(), text.top(), text.width(), 17), line2(text.left(), text.top() + 17, text.width(), 13);
  p->setPen(option.palette.color(QPalette::Text));
  p->setFont(option.font);
  const QFontMetrics fm(option.font);
  // Middle elision keeps both ends of the name: with a 200-pixel line and a 44-pixel size text,
  // the name gets 156 pixels.
  p->drawText(line1.adjusted(0, 0, -sizeWidth, 0), Qt::AlignLeft | Qt::AlignVCenter,
              fm.elidedText(index.data(SearchResultsModel::NameRole).toString(), Qt::ElideMiddle, line1.width() - sizeWidth));
  p->setPen(dim);
  p->setFont(small);
  p->drawText(line1, Qt::AlignRight | Qt::AlignVCenter, size);
  p->drawText(line2.adjusted(0, 0, -dateWidth, 0), Qt::AlignLeft | Qt::AlignVCenter,
              QFontMetrics(small).elidedText(index.data(SearchResultsModel::PathRole).toString(), Qt::ElideMiddle,
                                             line2.width() - dateWidth));
  p->setFont(tiny);
  p->drawText(line2, Qt::AlignRight | Qt::AlignVCenter, date);
  p->restore();
}

SearchResultsView::SearchResultsView(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("searchResults");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  header_ = new QWidget(this);
  header_->setFixedHeight(25);
  auto* headerLayout = new QHBoxLayout(header_);
  headerLayout->setContentsMargins(15, 0, 0, 0);
  headerLayout->addStretch();
  layout->addWidget(header_);

  status_ = new QLabel(this);
  status_->setObjectName("searchStatus");
  status_->setTextFormat(Qt::PlainText);  // a service's reason is never markup
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignCenter);
  status_->setContentsMargins(15, 10, 15, 10);
  status_->setForegroundRole(QPalette::PlaceholderText);
  status_->hide();
  layout->addWidget(status_);

  model_ = new SearchResultsModel(store_, this);
  list_ = new QListView(this);
  list_->setObjectName("searchResultRows");
  list_->setAccessibleName(tr("Search Results"));
  list_->setModel(model_);
  list_->setItemDelegate(new SearchResultDelegate(list_));
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setMouseTracking(true);
  // Mouse tracking plus WA_Hover on the viewport are needed for the delegate to see
  // State_MouseOver.
  list_->viewport()->setAttribute(Qt::WA_Hover);
  // The viewport paints no background of its own, so the popover colour shows behind the rows.
  list_->viewport()->setAutoFillBackground(false);
  layout->addWidget(list_);

  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (const SearchResult* hit = model_->result(index.row())) open(*hit);
  });
  // A hit chosen in the list becomes the store's selection; losing the selection keeps it.
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
    if (const SearchResult* hit = model_->result(current.row())) store_.setSearchSelection(hit->path);
  });
  // Connected before refreshStatus, so on a results change the header is updated before the status
  // words.
  connect(&store_, &Store::searchResultsChanged, this, &SearchResultsView::refresh);
  for (auto signal : {&Store::searchResultsChanged, &Store::searchingChanged, &Store::searchFailureChanged,
                      &Store::searchTextChanged}) {
    connect(&store_, signal, this, &SearchResultsView::refreshStatus);
  }
  // Shows whatever results and status the store already holds.
  refresh();
  refreshStatus();
}

void SearchResultsView::refreshStatus() {
  QString text;
  // A failure's words take precedence over "No results", which appears only for a non-empty text
  // with no search running and no hits.
  if (!store_.searchFailure().isEmpty()) {
    text = tr("Search failed: %1").arg(store_.searchFailure());
  } else if (!store_.searchText().isEmpty() && !store_.searching() && store_.searchResults().isEmpty()) {
    text = tr("No results");
  }
  status_->setText(text);
  status_->setVisible(!text.isEmpty());
  // Without hits the words take the list's place.
  list_->setVisible(text.isEmpty() || !store_.searchResults().isEmpty());
}

void SearchResultsView::refresh() {
  const bool has = !store_.searchResults().isEmpty();
  // A new search starts with a new pop-up, and the list goes back to the order that pop-up shows.
  if (has && !hadResults_) {
    delete sortPopup_;
    model_->setOrder(QStringLiteral("Name"));
    sortPopup_ = new SearchSortPopup([this](const QString& title) { model_->setOrder(title); }, header_);
    sortPopup_->setMaximumWidth(100 - 15);
    // Inserted at position 0, ahead of the stretch added in the constructor, so the pop-up sits at
    // the left.
    static_cast<QHBoxLayout*>(header_->layout())->insertWidget(0, sortPopup_);
  }
  hadResults_ = has;
  header_->setVisible(has);
}

void SearchResultsView::reveal(const QString& path) {
  const Drive* drive = driveAt(store_, store_.selectedDriveIndex());
  if (!drive) return;
  // An empty target path means there is nothing to reveal.
  const QString target = AppFolders::driveItemPath(drive->name(), path);
  if (!target.isEmpty()) ui::Workspace::shared().revealItems({target});
}

void SearchResultsView::open(const SearchResult& hit) {
  // The engine's text never goes to a URL opener: a hit is a file in the drive's folder.
  if (!hit.path.isEmpty()) {
    reveal(hit.path);
    return;
  }
  const Drive* drive = driveAt(store_, store_.selectedDriveIndex());
  if (!drive) return;
  const QString identifier = hit.identifier;
  // The weak pointer lets a reply that arrives after the view is gone do nothing.
  QPointer<SearchResultsView> self(this);
  store_.bucketService().pathForIdentifier(
      drive->stableIdText(), identifier, [self, identifier](const std::string& reply, const std::optional<QString>&) {
        // The reply's error is ignored; an identifier starting with '/' is used as the path,
        // otherwise the reply is.
        const QString path = identifier.startsWith('/') ? identifier : QString::fromStdString(reply);
        // The reply comes on the engine's thread: the view is looked at only on the main thread,
        // and the drive only when the reveal runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, path] {
              // The delay runs on a timer tied to the view, so it is dropped if the view is
              // destroyed first.
              if (self) QTimer::singleShot(200, self, [self, path] { self->reveal(path); });
            },
            Qt::QueuedConnection);
      });
}

}  // namespace ferrymount::menubar
