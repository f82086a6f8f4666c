// Every image the application draws: the system symbols its views name, the icon of each drive
// kind, the status item's symbol and the application's own icon.
//
// A symbol comes from the desktop's icon theme when the theme has it, and is otherwise drawn by
// us, so the views look complete on a bare machine and offscreen. The drive-kind icons and the
// application's symbols are drawn for this project (plain shapes; no service's logo). Every icon
// is drawn as vectors, so it stays sharp at any scale factor.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

namespace ferrymount::ui {

// A symbol by the name the views use ("gearshape", "person.crop.circle", "arrow.down.circle",
// "plus", "minus", "folder", "magnifyingglass", "arrow.2.circlepath", "xmark",
// "checkmark.shield", "chevron.down", "xmark.circle.fill", "ellipsis.circle"). An unknown name
// gives a null icon.
QIcon symbol(const QString& name);
// The freedesktop icon name that stands for a symbol (empty when there is none).
QString themeNameOf(const QString& symbolName);
// The symbol drawn by us, whatever the theme holds (tests and the fallback).
QIcon drawnSymbol(const QString& name);

// The icon of a drive kind by its engine type id ("s3", "gdrive", ...): a coloured tile with the
// kind's family shape (object storage, cloud drive, file server). A template icon is the shape
// alone, drawn in the text colour of the palette where it is shown. Unknown ids get a plain
// drive shape.
QIcon driveTypeIcon(const QString& typeName, bool templateImage = false);
// The accent colour of a drive kind's tile.
QColor driveTypeColor(const QString& typeName);

// The icon name of the file type a file name suggests by its extension ("text-plain",
// "application-pdf"; "application-octet-stream" when nothing is known), and that icon from the
// desktop's theme, or a plain file icon when the theme has none.
QString fileTypeIconName(const QString& fileName);
QIcon fileTypeIcon(const QString& iconName);

// The status item's symbol: a template image, drawn in `color`.
QIcon statusItemIcon(const QColor& color);
// The application's icon (windows, the desktop launcher).
QIcon applicationIcon();

// A copy of the image turned by `degrees` about its centre, of the same size; the parts that turn
// out of the frame are cut off.
QImage rotated(const QImage& image, double degrees);

// The background of the popover ("popovertop") and the application's accent colour.
QColor popoverBackground();
QColor accentColor();

}  // namespace ferrymount::ui
