/*
 * Draws and looks up the application's icons. Every drawn icon is a QIcon around a
 * PaintedIconEngine, which keeps a Painter callable and runs it into a centred square on each
 * request, so every size is rendered when asked for. The shape helpers lay their strokes out on a
 * 16-unit grid that at and box map into that square, and pen widths scale the same way. Two
 * tables, built once, drive the public functions: symbols maps a view's symbol name to a theme
 * icon name and a drawn fallback, and kinds maps a drive type id to a shape family and tile
 * colour. symbol prefers the theme's icon and draws only when the theme lacks it.
 */
#include "Ferrymount/UI/Icons.h"

#include <QApplication>
#include <QHash>
#include <QMimeDatabase>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyle>

#include <functional>
#include <utility>

namespace ferrymount::ui {

// MatchExtension looks at the name alone, so the file need not exist; the database is built once
// and shared by every call.
QString fileTypeIconName(const QString& fileName) {
  static const QMimeDatabase types;
  return types.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).iconName();
}

QIcon fileTypeIcon(const QString& iconName) {
  // fromTheme gives a null icon when the theme lacks the name; the style's generic file icon
  // stands in then.
  const QIcon themed = QIcon::fromTheme(iconName);
  return themed.isNull() ? QApplication::style()->standardIcon(QStyle::SP_FileIcon) : themed;
}

namespace {

// Draws into the square `r` (shapes are laid out on a 16-unit grid).
using Painter = std::function<void(QPainter&, const QRectF& r, const QColor& ink)>;

// An icon whose every size is painted on demand: crisp at 1x, 2x and any size a view asks for.
// `ink` null means "the palette's text colour at the time of drawing" (template images).
class PaintedIconEngine : public QIconEngine {
 public:
  PaintedIconEngine(Painter painter, QColor ink) : painter_(std::move(painter)), ink_(ink) {}

  void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    // An invalid ink is resolved on every paint, so template icons follow palette changes made
    // after they were created.
    QColor ink = ink_.isValid() ? ink_ : QApplication::palette().color(QPalette::WindowText);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // A disabled icon is the same drawing at 40% opacity; the other modes and every state are
    // drawn alike.
    if (mode == QIcon::Disabled) p->setOpacity(0.4);
    const qreal side = qMin(rect.width(), rect.height());
    // The largest square centred in the rect: for 24×16 the side is 16 and the square starts 4
    // pixels in from the left.
    const QRectF square(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side, side);
    painter_(*p, square, ink);
    p->restore();
  }

  // Every pixmap request paints afresh onto a transparent pixmap of exactly the asked size.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }

  // A clone gets a copy of the painter callable and the same ink, so it draws identically.
  QIconEngine* clone() const override { return new PaintedIconEngine(painter_, ink_); }
  QString key() const override { return QStringLiteral("ferrymount-painted"); }

 private:
  Painter painter_;
  QColor ink_;
};

// The default ink is an invalid QColor, which makes the engine take the palette's text colour at
// paint time.
QIcon painted(Painter painter, QColor ink = {}) { return QIcon(new PaintedIconEngine(std::move(painter), ink)); }

// A pen `w` grid units wide, scaled to the square.
QPen strokePen(const QRectF& r, const QColor& ink, qreal w = 1.5) {
  // The width scales with the square: 1.5 units in a 32-pixel square make a 3-pixel pen.
  QPen pen(ink, w * r.width() / 16.0);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Maps grid coordinates (0..16) into the square.
QPointF at(const QRectF& r, qreal x, qreal y) { return {r.x() + x * r.width() / 16.0, r.y() + y * r.height() / 16.0}; }
QRectF box(const QRectF& r, qreal x, qreal y, qreal w, qreal h) {
  return {at(r, x, y), QSizeF(w * r.width() / 16.0, h * r.height() / 16.0)};
}

void line(QPainter& p, const QRectF& r, qreal x1, qreal y1, qreal x2, qreal y2) { p.drawLine(at(r, x1, y1), at(r, x2, y2)); }

// --- shapes shared by symbols and drive icons --------------------------------------------------

void drawCloud(QPainter& p, const QRectF& r, const QColor& ink, bool filled) {
  QPainterPath path;
  path.addEllipse(box(r, 2.0, 7.0, 6.0, 6.0));
  path.addEllipse(box(r, 5.0, 3.5, 7.0, 7.0));
  path.addEllipse(box(r, 9.0, 6.5, 5.5, 5.5));
  path.addRect(box(r, 5.0, 9.0, 6.5, 4.0));
  path.setFillRule(Qt::WindingFill);  // overlapping lobes join instead of cutting holes
  // simplified merges the overlapping lobes and the base into one outline, so the unfilled cloud
  // strokes only its outer edge and not the edges inside it.
  path = path.simplified();
  if (filled) {
    p.fillPath(path, ink);
  } else {
    p.setPen(strokePen(r, ink, 1.3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
}

void drawBucket(QPainter& p, const QRectF& r, const QColor& ink, bool filled) {
  // A storage drum: an ellipse on top of a tapered body with two hoops.
  QPainterPath body;
  body.moveTo(at(r, 3, 4.5));
  body.lineTo(at(r, 4.3, 13));
  body.quadTo(at(r, 8, 14.8), at(r, 11.7, 13));
  body.lineTo(at(r, 13, 4.5));
  p.setPen(strokePen(r, ink, 1.3));
  if (filled) {
    p.setBrush(ink);
    p.drawPath(body);
    p.setBrush(Qt::NoBrush);
    // The hoop takes a translucent contrasting colour, dark on light ink and light on dark ink, so
    // it stays visible on the filled body.
    QColor cut = ink.lightness() > 128 ? QColor(0, 0, 0, 70) : QColor(255, 255, 255, 110);
    p.setPen(strokePen(r, cut, 1.0));
    line(p, r, 3.9, 8.5, 12.1, 8.5);
    p.setPen(strokePen(r, ink, 1.3));
    // The lid is drawn last and lighter, covering the body's open top edge.
    p.setBrush(ink.lighter(125));
    p.drawEllipse(box(r, 3, 2.5, 10, 4));
  } else {
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);
    p.drawEllipse(box(r, 3, 2.5, 10, 4));
    line(p, r, 3.9, 9, 12.1, 9);
  }
}

void drawServer(QPainter& p, const QRectF& r, const QColor& ink, bool filled) {
  p.setPen(strokePen(r, ink, 1.2));
  p.setBrush(filled ? QBrush(ink) : QBrush(Qt::NoBrush));
  // Corners are rounded by one grid unit.
  const qreal radius = r.width() / 16.0;
  p.drawRoundedRect(box(r, 2.5, 2.5, 11, 5), radius, radius);
  p.drawRoundedRect(box(r, 2.5, 8.5, 11, 5), radius, radius);
  // Filled servers get lights in a contrasting colour, as the bucket's hoop does; outline servers
  // use the ink itself.
  const QColor led = filled ? (ink.lightness() > 128 ? QColor(0, 0, 0, 120) : QColor(255, 255, 255, 200)) : ink;
  p.setPen(Qt::NoPen);
  p.setBrush(led);
  p.drawEllipse(box(r, 4.2, 4.3, 1.5, 1.5));
  p.drawEllipse(box(r, 4.2, 10.3, 1.5, 1.5));
}

void drawFolder(QPainter& p, const QRectF& r, const QColor& ink) {
  QPainterPath path;
  path.moveTo(at(r, 1.5, 4));
  path.lineTo(at(r, 6, 4));
  path.lineTo(at(r, 7.5, 5.5));
  path.lineTo(at(r, 14.5, 5.5));
  path.lineTo(at(r, 14.5, 13));
  path.lineTo(at(r, 1.5, 13));
  path.closeSubpath();
  p.setPen(strokePen(r, ink, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  line(p, r, 1.5, 7.5, 14.5, 7.5);
}

void drawCircleOutline(QPainter& p, const QRectF& r, const QColor& ink) {
  p.setPen(strokePen(r, ink, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(box(r, 1.5, 1.5, 13, 13));
}

void drawGear(QPainter& p, const QRectF& r, const QColor& ink) {
  QPainterPath teeth;
  const QPointF c = at(r, 8, 8);
  const qreal unit = r.width() / 16.0;
  // Eight teeth 45 degrees apart, each a rounded bar reaching from 7 to 3.5 units above the
  // centre, rotated about it.
  for (int i = 0; i < 8; ++i) {
    QTransform t;
    t.translate(c.x(), c.y());
    t.rotate(i * 45.0);
    QPainterPath tooth;
    tooth.addRoundedRect(QRectF(-1.3 * unit, -7 * unit, 2.6 * unit, 3.5 * unit), 0.6 * unit, 0.6 * unit);
    teeth.addPath(t.map(tooth));
  }
  QPainterPath ring;
  ring.addEllipse(c, 5 * unit, 5 * unit);
  QPainterPath hole;
  hole.addEllipse(c, 2 * unit, 2 * unit);
  // Teeth and ring are merged and the hub cut out before a single fill, so overlapping parts are
  // filled once and the hole shows through.
  p.fillPath(teeth.united(ring).subtracted(hole), ink);
}

void drawArrowDown(QPainter& p, const QRectF& r, const QColor& ink) {
  p.setPen(strokePen(r, ink, 1.4));
  line(p, r, 8, 4.5, 8, 11);
  line(p, r, 5, 8.3, 8, 11.3);
  line(p, r, 11, 8.3, 8, 11.3);
}

void drawPerson(QPainter& p, const QRectF& r, const QColor& ink) {
  drawCircleOutline(p, r, ink);
  p.setBrush(ink);
  p.setPen(Qt::NoPen);
  p.drawEllipse(box(r, 5.6, 3.8, 4.8, 4.8));
  QPainterPath shoulders;
  shoulders.moveTo(at(r, 3.6, 12.6));
  shoulders.cubicTo(at(r, 4.5, 9.4), at(r, 11.5, 9.4), at(r, 12.4, 12.6));
  shoulders.cubicTo(at(r, 10, 14.8), at(r, 6, 14.8), at(r, 3.6, 12.6));
  p.drawPath(shoulders);
}

void drawMagnifier(QPainter& p, const QRectF& r, const QColor& ink) {
  p.setPen(strokePen(r, ink, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(box(r, 2, 2, 8.5, 8.5));
  line(p, r, 9.5, 9.5, 14, 14);
}

void drawRefresh(QPainter& p, const QRectF& r, const QColor& ink) {
  p.setPen(strokePen(r, ink, 1.4));
  p.setBrush(Qt::NoBrush);
  const QRectF arc = box(r, 2.5, 2.5, 11, 11);
  // Qt measures arcs in sixteenths of a degree: arcs from 20° and from 200°, each 150° long, leave
  // two 30-degree gaps, around the right and left edges.
  p.drawArc(arc, 20 * 16, 150 * 16);
  p.drawArc(arc, 200 * 16, 150 * 16);
  line(p, r, 13.2, 2.8, 13.2, 6.3);
  line(p, r, 13.2, 6.3, 9.8, 6.3);
  line(p, r, 2.8, 13.2, 2.8, 9.7);
  line(p, r, 2.8, 9.7, 6.2, 9.7);
}

// The inset is the distance from each edge in grid units: 4 for the plain cross, 5.5 inside the
// filled circle.
void drawCross(QPainter& p, const QRectF& r, const QColor& ink, qreal inset) {
  p.setPen(strokePen(r, ink, 1.5));
  line(p, r, inset, inset, 16 - inset, 16 - inset);
  line(p, r, 16 - inset, inset, inset, 16 - inset);
}

void drawShield(QPainter& p, const QRectF& r, const QColor& ink) {
  QPainterPath shield;
  shield.moveTo(at(r, 8, 1.5));
  shield.lineTo(at(r, 13.5, 3.5));
  shield.cubicTo(at(r, 13.5, 9), at(r, 11.5, 12.5), at(r, 8, 14.5));
  shield.cubicTo(at(r, 4.5, 12.5), at(r, 2.5, 9), at(r, 2.5, 3.5));
  shield.closeSubpath();
  p.setPen(strokePen(r, ink, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shield);
  line(p, r, 5.3, 8, 7.3, 10);
  line(p, r, 7.3, 10, 10.8, 6);
}

void drawFerry(QPainter& p, const QRectF& r, const QColor& ink) {
  // A small ferry on a wave: the application's own sign.
  QPainterPath hull;
  hull.moveTo(at(r, 1.2, 8.6));
  hull.lineTo(at(r, 14.8, 8.6));
  hull.lineTo(at(r, 12.6, 11.6));
  hull.lineTo(at(r, 3.2, 11.6));
  hull.closeSubpath();
  QPainterPath cabin;
  cabin.addRoundedRect(box(r, 4.2, 4.6, 7.0, 3.2), r.width() / 32.0, r.width() / 32.0);
  QPainterPath stack;
  stack.addRect(box(r, 8.6, 2.2, 1.8, 2.6));
  QPainterPath windows;
  windows.addRect(box(r, 5.3, 5.6, 1.3, 1.2));
  windows.addRect(box(r, 7.3, 5.6, 1.3, 1.2));
  windows.addRect(box(r, 9.3, 5.6, 1.3, 1.2));
  // The windows are subtracted after the union, so they show as holes through the cabin.
  p.fillPath(hull.united(cabin).united(stack).subtracted(windows), ink);
  QPainterPath wave;
  wave.moveTo(at(r, 0.8, 13.8));
  // Four waves of 3.6 units each, from x 0.8 to 15.2; each is a crest and a trough drawn as two
  // quadratic curves.
  for (int i = 0; i < 4; ++i) {
    const qreal x = 0.8 + i * 3.6;
    wave.quadTo(at(r, x + 0.9, 12.6), at(r, x + 1.8, 13.8));
    wave.quadTo(at(r, x + 2.7, 15.0), at(r, x + 3.6, 13.8));
  }
  p.setPen(strokePen(r, ink, 1.2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(wave);
}

// --- tables --------------------------------------------------------------------------------------

struct SymbolEntry {
  const char* theme;
  Painter painter;
};

// Built on the first call and shared afterwards; both lookups and the drawing closures come from
// this one table.
const QHash<QString, SymbolEntry>& symbols() {
  static const QHash<QString, SymbolEntry> table{
      {"gearshape", {"emblem-system-symbolic", [](QPainter& p, const QRectF& r, const QColor& c) { drawGear(p, r, c); }}},
      {"person.crop.circle",
       {"avatar-default-symbolic", [](QPainter& p, const QRectF& r, const QColor& c) { drawPerson(p, r, c); }}},
      {"arrow.down.circle",
       {"software-update-available-symbolic",
        [](QPainter& p, const QRectF& r, const QColor& c) {
          drawCircleOutline(p, r, c);
          drawArrowDown(p, r, c);
        }}},
      {"plus",
       {"list-add-symbolic",
        [](QPainter& p, const QRectF& r, const QColor& c) {
          p.setPen(strokePen(r, c, 1.5));
          line(p, r, 8, 3, 8, 13);
          line(p, r, 3, 8, 13, 8);
        }}},
      {"minus",
       {"list-remove-symbolic",
        [](QPainter& p, const QRectF& r, const QColor& c) {
          p.setPen(strokePen(r, c, 1.5));
          line(p, r, 3, 8, 13, 8);
        }}},
      {"folder", {"folder-symbolic", [](QPainter& p, const QRectF& r, const QColor& c) { drawFolder(p, r, c); }}},
      {"slider.horizontal.3",
       {"preferences-other-symbolic",
        [](QPainter& p, const QRectF& r, const QColor& c) {
          p.setPen(strokePen(r, c, 1.5));
          for (qreal y : {4.0, 8.0, 12.0}) line(p, r, 2, y, 14, y);
          p.setPen(Qt::NoPen);
          p.setBrush(c);
          // One knob per line, at a different position on each.
          for (auto [x, y] : {std::pair{10.0, 4.0}, std::pair{5.0, 8.0}, std::pair{11.0, 12.0}}) {
            p.drawEllipse(box(r, x - 1.75, y - 1.75, 3.5, 3.5));
          }
        }}},
      {"magnifyingglass",
       {"system-search-symbolic", [](QPainter& p, const QRectF& r, const QColor& c) { drawMagnifier(p, r, c); }}},
      {"arrow.2.circlepath",
       {"view-refresh-symbolic", [](QPainter& p, const QRectF& r, const QColor& c) { drawRefresh(p, r, c); }}},
      {"xmark", {"window-close-symbolic", [](QPainter& p, const QRectF& r, const QColor& c) { drawCross(p, r, c, 4); }}},
      {"xmark.circle.fill",
       {"edit-clear-symbolic",
        [](QPainter& p, const QRectF& r, const QColor& c) {
          p.setPen(Qt::NoPen);
          p.setBrush(c);
          p.drawEllipse(box(r, 1.5, 1.5, 13, 13));
          // The cross takes black or white, opposite to the disc's lightness, so it shows against
          // the filled disc.
          drawCross(p, r, c.lightness() > 128 ? Qt::black : Qt::white, 5.5);
        }}},
      {"checkmark.shield",
       {"security-high-symbolic", [](QPainter& p, const QRectF& r, const QColor& c) { drawShield(p, r, c); }}},
      {"chevron.down",
       {"pan-down-symbolic",
        [](QPainter& p, const QRectF& r, const QColor& c) {
          p.setPen(strokePen(r, c, 1.5));
          line(p, r, 4, 6, 8, 10);
          line(p, r, 8, 10, 12, 6);
        }}},
      {"ellipsis.circle",
       {"view-more-symbolic",
        [](QPainter& p, const QRectF& r, const QColor& c) {
          drawCircleOutline(p, r, c);
          p.setPen(Qt::NoPen);
          p.setBrush(c);
          for (qreal x : {4.6, 7.3, 10.0}) p.drawEllipse(box(r, x, 7.3, 1.5, 1.5));
        }}},
  };
  return table;
}

enum class Family { objectStorage, cloudDrive, fileServer, unknown };

struct KindEntry {
  Family family;
  QColor color;
};

// Keys are engine type ids; any other id falls to Family::unknown in driveTypeIcon and to a grey
// tile in driveTypeColor.
const QHash<QString, KindEntry>& kinds() {
  static const QHash<QString, KindEntry> table{
      {"s3", {Family::objectStorage, QColor(0xd9, 0x7a, 0x1e)}},
      {"b2", {Family::objectStorage, QColor(0xc6, 0x3b, 0x3b)}},
      {"e2", {Family::objectStorage, QColor(0x3b, 0x7d, 0xc6)}},
      {"gcloud", {Family::objectStorage, QColor(0x3f, 0x8f, 0x5a)}},
      {"wasabi", {Family::objectStorage, QColor(0x2f, 0x9e, 0x8f)}},
      {"box", {Family::cloudDrive, QColor(0x2b, 0x6c, 0xd4)}},
      {"dropbox", {Family::cloudDrive, QColor(0x35, 0x5f, 0xe0)}},
      {"gdrive", {Family::cloudDrive, QColor(0x2e, 0x9d, 0x63)}},
      {"onedrive", {Family::cloudDrive, QColor(0x1f, 0x84, 0xc4)}},
      {"onedrivebusiness", {Family::cloudDrive, QColor(0x1a, 0x5e, 0x9c)}},
      {"sharepoint", {Family::cloudDrive, QColor(0x1c, 0x7b, 0x7e)}},
      {"nextcloud", {Family::cloudDrive, QColor(0x4a, 0x6f, 0xa8)}},
      {"ftp", {Family::fileServer, QColor(0x6b, 0x5b, 0x95)}},
      {"sftp", {Family::fileServer, QColor(0x45, 0x4f, 0x5c)}},
      {"webdav", {Family::fileServer, QColor(0x8a, 0x5a, 0x2b)}},
  };
  return table;
}

// Unknown kinds share the file server's shape.
void drawFamily(QPainter& p, const QRectF& r, Family family, const QColor& ink, bool filled) {
  switch (family) {
    case Family::objectStorage:
      drawBucket(p, r, ink, filled);
      break;
    case Family::cloudDrive:
      drawCloud(p, r, ink, filled);
      break;
    case Family::fileServer:
    case Family::unknown:
      drawServer(p, r, ink, filled);
      break;
  }
}

}  // namespace

// Empty for an unknown name; symbol relies on that emptiness to return a null icon.
QString themeNameOf(const QString& symbolName) {
  const auto it = symbols().constFind(symbolName);
  return it == symbols().constEnd() ? QString() : QString::fromLatin1(it->theme);
}

QIcon drawnSymbol(const QString& name) {
  const auto it = symbols().constFind(name);
  if (it == symbols().constEnd()) return {};
  // No ink is given, so the drawn symbol takes the palette's text colour.
  return painted(it->painter);
}

QIcon symbol(const QString& name) {
  const QString theme = themeNameOf(name);
  if (theme.isEmpty()) return {};
  // The theme is asked first, so a desktop theme's own artwork replaces the drawn one whenever it
  // exists.
  if (QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
  return drawnSymbol(name);
}

QColor driveTypeColor(const QString& typeName) {
  const auto it = kinds().constFind(typeName);
  // Unknown ids get a neutral grey tile.
  return it == kinds().constEnd() ? QColor(0x6a, 0x70, 0x78) : it->color;
}

QIcon driveTypeIcon(const QString& typeName, bool templateImage) {
  const auto it = kinds().constFind(typeName);
  const Family family = it == kinds().constEnd() ? Family::unknown : it->family;
  // The template form is the outline shape alone, in the colour the engine resolves; there is no
  // tile.
  if (templateImage) {
    return painted([family](QPainter& p, const QRectF& r, const QColor& ink) { drawFamily(p, r, family, ink, false); });
  }
  const QColor tile = driveTypeColor(typeName);
  // The given ink is ignored: the tile colour is fixed per kind and the shape is always
  // near-white.
  return painted([family, tile](QPainter& p, const QRectF& r, const QColor&) {
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, tile.lighter(112));
    fill.setColorAt(1, tile.darker(108));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // Corners round by 22% of the side; the tile is inset 3% on each side and the shape sits in
    // the central square left by a 20% inset.
    const qreal radius = r.width() * 0.22;
    p.drawRoundedRect(r.adjusted(r.width() * 0.03, r.width() * 0.03, -r.width() * 0.03, -r.width() * 0.03), radius,
                      radius);
    const QRectF inner = r.adjusted(r.width() * 0.2, r.width() * 0.2, -r.width() * 0.2, -r.width() * 0.2);
    drawFamily(p, inner, family, QColor(255, 255, 255, 235), true);
  });
}

QIcon statusItemIcon(const QColor& color) {
  QIcon icon = painted([](QPainter& p, const QRectF& r, const QColor& ink) { drawFerry(p, r, ink); }, color);
  // Marked as a mask, so the place that shows it may recolour it like a template image.
  icon.setIsMask(true);
  return icon;
}

QIcon applicationIcon() {
  return painted([](QPainter& p, const QRectF& r, const QColor&) {
    QLinearGradient sky(r.topLeft(), r.bottomLeft());
    sky.setColorAt(0, QColor(0x3d, 0x8b, 0xd9));
    sky.setColorAt(1, QColor(0x1d, 0x5a, 0xa6));
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    const qreal radius = r.width() * 0.22;
    p.drawRoundedRect(r.adjusted(r.width() * 0.04, r.width() * 0.04, -r.width() * 0.04, -r.width() * 0.04), radius,
                      radius);
    // The ferry's rect is inset 16% at the sides, 14% at the top and 18% at the bottom, which
    // lifts it slightly above the centre of the tile.
    drawFerry(p, r.adjusted(r.width() * 0.16, r.width() * 0.14, -r.width() * 0.16, -r.width() * 0.18), Qt::white);
  });
}

QImage rotated(const QImage& image, double degrees) {
  // The output keeps the input's size and pixel ratio over a transparent background; corners
  // turned out of the frame are lost.
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(image.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The painter on an image with a pixel ratio works in logical units, so the turn is centred in
  // those units.
  const QSizeF logical = QSizeF(image.size()) / image.devicePixelRatio();
  p.translate(logical.width() / 2.0, logical.height() / 2.0);
  p.rotate(degrees);
  p.translate(-logical.width() / 2.0, -logical.height() / 2.0);
  p.drawImage(QPointF(0, 0), image);
  return out;
}

QColor popoverBackground() {
  // "popovertop": the window colour of the palette, so a dark desktop theme gets a dark popover.
  return QApplication::palette().color(QPalette::Window);
}

QColor accentColor() { return QColor::fromRgbF(1.0f, 76.0f / 255.0f, 76.0f / 255.0f, 1.0f); }

}  // namespace ferrymount::ui
