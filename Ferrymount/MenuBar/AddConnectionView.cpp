#include "Ferrymount/MenuBar/AddConnectionView.h"

#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>

#include "Ferrymount/UI/Icons.h"

namespace ferrymount::menubar {

namespace {
constexpr int kPadX = 8;
constexpr int kPadY = 3;
constexpr int kGap = 8;
}  // namespace

AddConnectionTile::AddConnectionTile(DriveType type, QWidget* parent) : QAbstractButton(parent), type_(type) {
  setObjectName("tile_" + type.typeName());
  setText(type.rawValue());
  setAccessibleName(type.rawValue());
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
}

QSize AddConnectionTile::iconFrame() const { return type_ == DriveType::box ? QSize(24, 16) : QSize(24, 24); }

QSize AddConnectionTile::sizeHint() const {
  const QFontMetrics fm(font());
  return {kPadX + 24 + kGap + fm.horizontalAdvance(text()) + kPadX, kPadY + qMax(24, fm.height()) + kPadY};
}

void AddConnectionTile::setHighlighted(bool on) {
  if (highlighted_ == on) return;
  highlighted_ = on;
  update();
}

void AddConnectionTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF whole = rect();
  if (highlighted_) {
    QColor accent = palette().color(QPalette::Highlight);
    QColor fill = accent;
    fill.setAlphaF(0.1);
    p.fillRect(whole, fill);
    p.setPen(QPen(accent, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(whole.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
  // The focus is drawn only when it came from the keyboard, as the desktop's own buttons do.
  if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
    QPen focus(palette().color(QPalette::Highlight), 1, Qt::DotLine);
    p.setPen(focus);
    p.drawRoundedRect(whole.adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
  }
  // The icon is stretched to fill its frame, whatever the proportions of the picture.
  const QSize frame = iconFrame();
  const QRect iconRect(kPadX, (height() - frame.height()) / 2, frame.width(), frame.height());
  const QPixmap pm = ui::driveTypeIcon(type_.typeName()).pixmap(QSize(24, 24), devicePixelRatioF());
  p.drawPixmap(iconRect, pm);
  p.setPen(palette().color(isEnabled() ? QPalette::WindowText : QPalette::PlaceholderText));
  const QRect textRect(kPadX + 24 + kGap, 0, width() - (kPadX + 24 + kGap) - kPadX, height());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

void AddConnectionTile::enterEvent(QEnterEvent* e) {
  QAbstractButton::enterEvent(e);
  emit entered();
}

void AddConnectionTile::leaveEvent(QEvent* e) {
  QAbstractButton::leaveEvent(e);
  emit left();
}

AddConnectionView::AddConnectionView(QWidget* parent) : QWidget(parent) {
  setObjectName("addConnectionView");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* headline = new QLabel(tr("Connect your remote server account"), this);
  headline->setObjectName("addConnectionHeadline");
  QFont bold = headline->font();
  bold.setBold(true);
  headline->setFont(bold);
  headline->setAlignment(Qt::AlignHCenter);
  headline->setWordWrap(true);
  outer->addWidget(headline);

  // One column, every tile as wide as the widest, centred in the width offered.
  auto* column = new QWidget(this);
  auto* tiles = new QVBoxLayout(column);
  tiles->setContentsMargins(0, 0, 0, 0);
  tiles->setSpacing(2);
  int widest = 0;
  for (DriveType type : DriveType::allCases()) {
    auto* tile = new AddConnectionTile(type, column);
    widest = qMax(widest, tile->sizeHint().width());
    connect(tile, &AddConnectionTile::clicked, this, [this, type] { click(type); });
    connect(tile, &AddConnectionTile::entered, this, [this, type] { setHovered(type); });
    // Leaving any tile clears the highlight, even when the next one has set it already: no tile
    // stays lit when the two reports come the other way round.
    connect(tile, &AddConnectionTile::left, this, [this] { setHovered(std::nullopt); });
    tiles->addWidget(tile);
    tiles_.append(tile);
  }
  column->setFixedWidth(widest);
  outer->addWidget(column, 0, Qt::AlignHCenter);
  outer->addStretch(1);
}

AddConnectionTile* AddConnectionView::tile(DriveType type) const {
  for (AddConnectionTile* t : tiles_) {
    if (t->type() == type) return t;
  }
  return nullptr;
}

void AddConnectionView::setHovered(std::optional<DriveType> type) {
  hovered_ = type;
  for (AddConnectionTile* t : tiles_) t->setHighlighted(type && t->type() == *type);
}

void AddConnectionView::click(DriveType type) {
  // Only a change starts a flow: a second click on the same tile while it is shown is the same
  // choice, not a second drive.
  if (driveType_ == type) return;
  driveType_ = type;
  emit chosen(type);
}

void AddConnectionView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  driveType_.reset();
  setHovered(std::nullopt);
}

AddConnectionButton::AddConnectionButton(QWidget* parent) : QPushButton(parent) {
  setObjectName("addConnectionPopupButton");
  setText(tr("Add Connection"));
  setIcon(ui::symbol("plus"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  connect(this, &QPushButton::clicked, this, &AddConnectionButton::togglePopup);
}

bool AddConnectionButton::showingPopup() const { return popup_ && popup_->isVisible(); }

void AddConnectionButton::togglePopup() {
  if (showingPopup()) {
    popup_->close();
    return;
  }
  // Each opening starts with a new list: nothing chosen, nothing under the pointer.
  auto* popup = new QWidget(this, Qt::Popup);
  popup->setObjectName("addConnectionPopup");
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->installEventFilter(this);
  popup->setBackgroundRole(QPalette::Base);
  popup->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(popup);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new AddConnectionView(popup);
  layout->addWidget(view_);
  connect(view_, &AddConnectionView::chosen, this, &AddConnectionButton::chosen);
  popup_ = popup;
  // Placed once shown, at the size its polished contents take: above the button, centred on it;
  // below it where the screen has no room above.
  popup->show();
  popup->adjustSize();
  const QPoint top = mapToGlobal(QPoint(width() / 2, 0));
  int y = top.y() - popup->height();
  if (const QScreen* shown = screen(); shown && y < shown->availableGeometry().top()) {
    y = mapToGlobal(QPoint(0, height())).y();
  }
  popup->move(top.x() - popup->width() / 2, y);
}

bool AddConnectionButton::eventFilter(QObject* watched, QEvent* e) {
  // A window that asks something of the user in front of the list (the new drive's sheet) takes
  // over from it: the list goes, as a click outside it would make it go.
  if (watched == popup_ && e->type() == QEvent::WindowBlocked) popup_->close();
  return QPushButton::eventFilter(watched, e);
}

HoverableButton::HoverableButton(std::function<void()> action, QWidget* label, QWidget* parent)
    : QAbstractButton(parent), label_(label) {
  setObjectName("hoverableButton");
  setAttribute(Qt::WA_Hover);
  label_->setParent(this);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

QSize HoverableButton::sizeHint() const { return label_->sizeHint(); }

QPainterPath HoverableButton::background() const {
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(rect()), 4, 4);
  return rounded;
}

void HoverableButton::paintEvent(QPaintEvent*) {
  // The rounded background in the hover colour while the pointer is over the button, behind the label.
  if (!hovered_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(background(), hoverColor_);
}

void HoverableButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void HoverableButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void HoverableButton::resizeEvent(QResizeEvent* e) {
  label_->setGeometry(rect());
  setMask(QRegion(background().toFillPolygon().toPolygon()));
  QAbstractButton::resizeEvent(e);
}

}  // namespace ferrymount::menubar
