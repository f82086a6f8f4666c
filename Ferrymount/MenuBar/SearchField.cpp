/*
 * Implements the search header's widgets against the Store. Each widget reads the store's drives,
 * selected index and search text, then reads them again in its refresh slot when the store signals
 * a change. BorderlessTextField sends the user's edits out through a callback, and refresh pulls
 * the text back, so the shown text comes from the caller's source; SearchBar points both ends at
 * the store's search text. SearchSelectButton paints the selected drive's icon and, on a click,
 * builds a menu whose choice sets the store's selected drive by position. The remaining classes
 * are small QLineEdit and QPlainTextEdit variants.
 */
#include "Ferrymount/MenuBar/SearchField.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionFrame>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Icons.h"

namespace ferrymount::menubar {

namespace {

// Gives null for an index of -1 or one past the list, e.g. index 3 with three drives.
Drive* selectedOrNull(const Store& store) {
  const int i = store.selectedDriveIndex();
  return i >= 0 && i < store.drives().size() ? store.drives()[i] : nullptr;
}

}  // namespace

BorderlessTextField::BorderlessTextField(Store& store, std::function<QString()> current,
                                         std::function<void(const QString&)> edited, QWidget* parent)
    : QLineEdit(parent), store_(store), current_(std::move(current)) {
  setObjectName("searchField");
  setFrame(false);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::PlaceholderText, QColor(Qt::gray));
  setPalette(pal);
  QFont f = font();
  f.setPixelSize(16);
  setFont(f);
  // Only the user's edits go out: text set from the store must not start another search.
  connect(this, &QLineEdit::textEdited, this, [edited = std::move(edited)](const QString& text) {
    // An empty `edited` leaves the field display-only: edits change its text but go nowhere.
    if (edited) edited(text);
  });
  // The timer is tied to the field, so the focus request is dropped if the field is destroyed
  // first.
  QTimer::singleShot(300, this, [this] { setFocus(Qt::OtherFocusReason); });
  refresh();
}

void BorderlessTextField::refresh() {
  // Without a `current` source the field is cleared on each refresh.
  const QString text = current_ ? current_() : QString();
  // Setting the same text again would move the cursor while the user types.
  if (text != this->text()) setText(text);
  // With no drives the placeholder is left untouched, which lets MaterialTextField keep the one it
  // was given.
  if (store_.drives().isEmpty()) return;
  Drive* drive = selectedOrNull(store_);
  // With no valid selection the first drive is named: drives A and B with index -1 give "Search
  // A...".
  if (!drive) drive = store_.drives().front();
  setPlaceholderText(tr("Search %1...").arg(drive->name()));
}

MaterialTextField::MaterialTextField(Store& store, const QString& placeholder, std::function<QString()> current,
                                     std::function<void(const QString&)> edited, QWidget* parent)
    : QWidget(parent) {
  setObjectName("materialTextField");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  field_ = new BorderlessTextField(store, std::move(current), std::move(edited), this);
  // The field names the selected drive once there is one; until then it shows what it was made with.
  if (store.drives().isEmpty()) field_->setPlaceholderText(placeholder);
  field_->setMaximumHeight(25);
  layout->addWidget(field_, 0, Qt::AlignLeft);
  // The field follows the search text and the drives, as the popover's own field does.
  for (auto signal : {&Store::drivesChanged, &Store::selectedDriveIndexChanged, &Store::searchTextChanged}) {
    connect(&store, signal, field_, &BorderlessTextField::refresh);
  }
}

CustomTextView::CustomTextView(QWidget* parent) : QPlainTextEdit(parent) { setObjectName("customTextView"); }

void CustomTextView::setPlaceholderAttributedString(std::optional<QString> placeholder) {
  // nullopt clears the placeholder; the stored string keeps its markup for
  // placeholderAttributedString.
  placeholder_ = std::move(placeholder);
  // A plain view draws the placeholder's words without their styling.
  setPlaceholderText(placeholder_ ? QTextDocumentFragment::fromHtml(*placeholder_).toPlainText() : QString());
}

FocusAwareTextField::FocusAwareTextField(QWidget* parent) : QLineEdit(parent) {
  setObjectName("focusAwareTextField");
  setAttribute(Qt::WA_MacShowFocusRect, false);
}

void FocusAwareTextField::initStyleOption(QStyleOptionFrame* option) const {
  QLineEdit::initStyleOption(option);
  // Only the drawing changes: the widget still has the keyboard focus.
  option->state &= ~QStyle::State_HasFocus;
}

SearchSelectButton::SearchSelectButton(Store& store, QWidget* parent) : QToolButton(parent), store_(store) {
  setObjectName("searchSelectButton");
  setAutoRaise(true);
  setFixedSize(16, 16);
  setIconSize(QSize(16, 8));  // the two 16-wide halves side by side, scaled down together
  setToolTip(tr("Drive to search"));
  setAccessibleName(tr("Drive to search"));
  connect(this, &QToolButton::clicked, this, &SearchSelectButton::showMenu);
  for (auto signal : {&Store::drivesChanged, &Store::selectedDriveIndexChanged}) {
    connect(&store_, signal, this, &SearchSelectButton::refresh);
  }
  refresh();
}

// Any kind not listed, including ones added later, is not searchable.
bool SearchSelectButton::isSearchable(const Drive& drive) {
  switch (drive.type().kind()) {
    case DriveType::dropbox:
    case DriveType::gcloud:
    case DriveType::gdrive:
    case DriveType::onedrive:
    case DriveType::sharepoint:
    case DriveType::onedrivebusiness:
    case DriveType::box:
      return true;
    default:
      return false;
  }
}

bool SearchSelectButton::hasChoice() const {
  const Drive* selected = selectedOrNull(store_);
  const QList<Drive*>& drives = store_.drives();
  // With no selection, every searchable drive counts as a choice; with only the selected drive
  // searchable, the result is false.
  return std::any_of(drives.begin(), drives.end(), [selected](const Drive* d) { return d != selected && isSearchable(*d); });
}

void SearchSelectButton::refresh() {
  const Drive* drive = selectedOrNull(store_);
  if (!drive) {
    setIcon(QIcon());
    return;
  }
  // The kind and the chevron in one picture, both in the text colour.
  const qreal scale = devicePixelRatioF();
  // The size is given in logical pixels times the device pixel ratio: at ratio 2 the map is 64x32,
  // so both halves stay sharp when scaled into the 16x8 icon.
  QPixmap pm(QSize(32, 16) * scale);
  pm.setDevicePixelRatio(scale);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  ui::driveTypeIcon(drive->type().typeName(), true).paint(&p, QRect(0, 0, 16, 16));
  ui::symbol("chevron.down").paint(&p, QRect(16, 0, 16, 16));
  // SourceIn keeps only the alpha of what was painted, so the fill recolours both glyphs to the
  // text colour and leaves the gaps transparent.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(QRect(0, 0, 32, 16), palette().color(QPalette::ButtonText));
  p.end();
  setIcon(QIcon(pm));
}

void SearchSelectButton::showMenu() {
  // Built anew on each click from the drives of that moment.
  delete menu_;
  menu_ = new QMenu(this);
  menu_->setObjectName("searchDriveMenu");
  for (const Drive* drive : store_.drives()) {
    if (!isSearchable(*drive)) continue;
    QString title = drive->name();
    // A single & would mark a mnemonic and disappear; "R&D" becomes "R&&D" and shows as written.
    title.replace('&', QLatin1String("&&"));
    QAction* a = menu_->addAction(ui::driveTypeIcon(drive->type().typeName(), true), title);
    // The action keeps the stable id, not the drive pointer, because the drive may be gone when
    // the action fires; choose looks it up again.
    const QString id = drive->stableIdText();
    a->setData(id);
    connect(a, &QAction::triggered, this, [this, id] { choose(id); });
  }
  // Opens at the button's bottom-left corner.
  menu_->popup(mapToGlobal(QPoint(0, height())));
}

void SearchSelectButton::choose(const QString& stableId) {
  const QList<Drive*>& drives = store_.drives();
  for (int i = 0; i < drives.size(); ++i) {
    if (drives[i]->stableIdText() == stableId) {
      // The store selects by position, so the id is turned back into the drive's current index.
      store_.setSelectedDrive(i);
      return;
    }
  }
  // The drive went while the menu was open: nothing to choose.
}

SearchBar::SearchBar(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("searchBar");
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(this);
  auto* layout = new QHBoxLayout(content_);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* magnifier = new QLabel(content_);
  magnifier->setPixmap(ui::symbol("magnifyingglass").pixmap(QSize(21, 21), devicePixelRatioF()));
  field_ = new BorderlessTextField(
      store_, [this] { return store_.searchText(); }, [this](const QString& t) { store_.setSearchText(t); }, content_);
  clear_ = new QToolButton(content_);
  clear_->setObjectName("clearSearchButton");
  clear_->setAutoRaise(true);
  clear_->setIcon(ui::symbol("xmark.circle.fill"));
  clear_->setIconSize(QSize(21, 21));
  clear_->setToolTip(tr("Clear"));
  clear_->setAccessibleName(tr("Clear search"));
  // The clear goes through the store; its searchTextChanged then empties the field and hides this
  // button via refresh.
  connect(clear_, &QToolButton::clicked, this, [this] { store_.setSearchText({}); });
  layout->addWidget(magnifier);
  layout->addWidget(field_, 1);
  layout->addWidget(clear_);
  outer->addWidget(content_);
  for (auto signal : {&Store::drivesChanged, &Store::selectedDriveIndexChanged, &Store::searchTextChanged}) {
    connect(&store_, signal, this, &SearchBar::refresh);
  }
  refresh();
}

void SearchBar::refresh() {
  // The whole row hides while no drive is selected; the clear button shows only while there is
  // text.
  content_->setVisible(selectedOrNull(store_) != nullptr);
  clear_->setVisible(!store_.searchText().isEmpty());
  field_->refresh();
}

}  // namespace ferrymount::menubar
