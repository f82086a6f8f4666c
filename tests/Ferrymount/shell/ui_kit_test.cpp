// The UI kit: formatters, drawn icons, the workspace's file-manager calls and alerts' widths.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QImage>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QPainter>
#include <QPalette>

#include <gtest/gtest.h>

#include "Ferrymount/UI/Alerts.h"
#include "Ferrymount/UI/Formatters.h"
#include "Ferrymount/UI/Icons.h"
#include "Ferrymount/UI/Workspace.h"
#include "support/test_support.h"
#include "Ferrymount/Model/DriveType.h"
#include "ui_harness.h"

using namespace ferrymount::ui;

// Each case shifts the fixed instant by an offset in seconds and checks the US English wording.
// For example, -65 s gives "1 min. ago" because the extra 5 s do not add up to a second minute,
// and -40 days reaches the month unit as "last mo.". The offset is streamed so that a failure
// names its case.
TEST(Formatters, RelativeTimesPickTheLargestUnitAndNameItWhereTheLanguageDoes) {
  const QLocale en("en_US");
  // A fixed UTC instant keeps the expectations independent of the machine's clock and time zone.
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
  struct Case {
    qint64 offset;
    const char* text;
  } cases[] = {{0, "now"},         {-65, "1 min. ago"}, {-7200, "2 hr. ago"},  {-86400, "yesterday"},
               {86400, "tomorrow"}, {3 * 86400, "in 3 days"}, {-40 * 86400, "last mo."}};
  for (const Case& c : cases) {
    EXPECT_EQ(relativeTime(now.addSecs(c.offset), now, en).toStdString(), c.text) << c.offset;
  }
}

TEST(Formatters, DatesAndByteCounts) {
  const QLocale en("en_US");
  const QDateTime date(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
  // Before "PM" the expected text has U+202F, a narrow no-break space, so a plain space would not
  // match.
  EXPECT_EQ(dateTime(date, TimeStyle::shortTime, en).toStdString(), "Mar 5, 2024, 2:07\u202fPM");
  EXPECT_EQ(dateTime(date, TimeStyle::mediumTime, en).toStdString(), "Mar 5, 2024, 2:07:09\u202fPM");
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "Zero KB"},     {1, "1 byte"},           {999, "999 bytes"},         {1000, "1 KB"},
               {1'234'567, "1.2 MB"}, {5'000'000'000, "5 GB"}, {999'960, "1 MB"},        {123'456'789'012, "123 GB"}};
  // The cases pin the edges. Zero is spelled "Zero KB", one byte is singular, 999 stays in bytes,
  // and 999,960 rounds up to "1 MB" instead of "1000 KB".
  for (const Case& c : cases) EXPECT_EQ(byteCount(c.bytes, en).toStdString(), c.text) << c.bytes;
}

namespace {

// Renders at side×side logical pixels and the given device scale, so 24 at 2.0 yields a 48×48
// image. Converting to plain ARGB32 lets qAlpha read coverage directly.
QImage render(const QIcon& icon, int side, qreal scale = 1.0) {
  return icon.pixmap(QSize(side, side), scale).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Counts every pixel with any coverage at all, which is a blunt check that something was painted.
int inkedPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0;
  return n;
}

}  // namespace

TEST(Icons, EverySymbolAndKindIsDrawnAndStaysSharpAtTwiceTheScale) {
  // Each name must map to a theme name and resolve to a non-null icon. Its drawn fallback must
  // also ink more than 8 pixels at 16 px.
  for (const char* name : {"gearshape", "person.crop.circle", "arrow.down.circle", "plus", "minus", "folder",
                           "magnifyingglass", "arrow.2.circlepath", "xmark", "checkmark.shield", "chevron.down",
                           "xmark.circle.fill", "ellipsis.circle"}) {
    EXPECT_FALSE(themeNameOf(name).isEmpty()) << name;
    EXPECT_FALSE(symbol(name).isNull()) << name;
    EXPECT_GT(inkedPixels(render(drawnSymbol(name), 16)), 8) << name;
  }
  // An unknown name resolves to a null icon.
  EXPECT_TRUE(symbol("no.such.symbol").isNull());
  for (const ferrymount::DriveType kind : ferrymount::DriveType::allCases()) {
    const QImage one = render(driveTypeIcon(kind.typeName()), 24);
    const QImage two = render(driveTypeIcon(kind.typeName()), 24, 2.0);
    EXPECT_EQ(two.size(), QSize(48, 48)) << kind.typeName().toStdString();
    // Drawn anew at 2x, not scaled up: the tile's centre carries the kind's colour in both.
    const QColor a = one.pixel(2, 12), b = two.pixel(4, 24);
    // The samples are the same logical spot, (2,12) at 1x and (4,24) at 2x. The summed channel
    // difference may be at most 6 out of 765, so an icon scaled up with a different colour at that
    // spot fails.
    EXPECT_LE(std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()), 6)
        << kind.typeName().toStdString();
    // Full opacity means the sample lies inside the filled tile, not on an antialiased edge.
    EXPECT_EQ(a.alpha(), 255);
  }
}

TEST(Icons, TemplateImagesTakeThePaletteTextColour) {
  // The palette is changed only around the render and restored before any assertion, so later
  // tests see the original colours.
  QPalette palette = QApplication::palette();
  const QPalette saved = palette;
  palette.setColor(QPalette::WindowText, QColor(200, 30, 30));
  QApplication::setPalette(palette);
  const QImage image = render(driveTypeIcon("s3", true), 32);
  QApplication::setPalette(saved);
  int inked = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = image.pixel(x, y);
      // Only fully opaque pixels are checked, because edge pixels mix the colour with
      // transparency.
      if (qAlpha(px) < 255) continue;
      ++inked;
      EXPECT_EQ(QColor(px).rgb(), QColor(200, 30, 30).rgb());
    }
  }
  // Requiring more than 20 opaque pixels stops the test passing on an empty image.
  EXPECT_GT(inked, 20);
}

TEST(Icons, RotationKeepsTheSizeAndTurnsAboutTheCentre) {
  QImage image(20, 10, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setPixel(15, 5, qRgb(255, 0, 0));  // right of the centre (10, 5)
  // A zero turn must return the same size and the same pixels; it is converted to the source's
  // format before comparing.
  const QImage same = rotated(image, 0).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(same.size(), image.size());
  EXPECT_EQ(same, image);
  QImage square(20, 20, QImage::Format_ARGB32_Premultiplied);
  square.fill(Qt::transparent);
  square.setPixel(15, 10, qRgb(255, 0, 0));
  const QImage quarter = rotated(square, 90);
  // A quarter turn clockwise (y grows downwards) takes the pixel right of the centre below it.
  int below = 0;
  // The centre of a 20×20 image lies between pixels, so the turned pixel may land in column 9 or
  // 10. Taking the brighter red and requiring only >100 tolerates smoothing.
  for (int x = 9; x <= 10; ++x) below = qMax(below, qRed(quarter.pixel(x, 15)));
  EXPECT_GT(below, 100);
  // The pixel's old place must be emptied, which shows the content moved rather than being copied.
  EXPECT_EQ(qAlpha(quarter.pixel(15, 10)), 0);
}

// A file manager on the test's private session bus that records what it is asked.
class RecordingFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  // Holds one entry per call, in arrival order, as the method name followed by the space-joined
  // URIs.
  QStringList calls;
 public slots:
  // The second argument of the FileManager1 methods, a startup id, is ignored.
  void ShowFolders(const QStringList& uris, const QString&) { calls << "ShowFolders " + uris.join(' '); }
  void ShowItems(const QStringList& uris, const QString&) { calls << "ShowItems " + uris.join(' '); }
  // Exported so the interface offers all three methods, though the test expects no call to it.
  void ShowItemProperties(const QStringList&, const QString&) {}
};

TEST(Workspace, AsksTheFileManagerOverDBusWithFileAddresses) {
  // Without a session bus there is nothing to register on, so the test is skipped rather than
  // failed.
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no private session bus";
  QDBusConnection bus = QDBusConnection::sessionBus();
  RecordingFileManager manager;
  // The object is exported first, so it is already reachable when the service name appears.
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService(DesktopWorkspace::fileManagerService));
  DesktopWorkspace workspace;
  EXPECT_TRUE(workspace.revealItems({"/tmp/a b/c#1.txt"}));
  EXPECT_TRUE(workspace.showFolder("/tmp/Ferrymount/Team Archive"));
  // The name and object are released before the checks, so the bus is left as it was found.
  bus.unregisterService(DesktopWorkspace::fileManagerService);
  bus.unregisterObject("/org/freedesktop/FileManager1");
  // Paths arrive as file URLs with a space as %20 and '#' as %23, so a path containing '#' is not
  // cut short as a fragment.
  EXPECT_EQ(manager.calls, QStringList({"ShowItems file:///tmp/a%20b/c%231.txt",
                                        "ShowFolders file:///tmp/Ferrymount/Team%20Archive"}));
}

TEST(Workspace, OpensOnlyWebAddresses) {
  DesktopWorkspace workspace;
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "x-scheme-handler://run", "javascript:alert(1)",
                          "https:///no-host"}) {
    // Each of these must be refused: a file URL, a bare path, a custom scheme, a script URL and
    // https without a host.
    EXPECT_FALSE(workspace.openUrl(QUrl(url))) << url;
  }
  EXPECT_TRUE(isWebUrl(QUrl("https://www.example.com/page")));
  // An upper-case scheme is accepted too.
  EXPECT_TRUE(isWebUrl(QUrl("HTTP://example.com")));
}

#include "ui_kit_test.moc"

TEST(Alerts, EveryAlertIsAsWideAsItsTitleNeedsInATitleBar) {
  AlertTitles::install();
  // The second install must have no further effect on the cases below.
  AlertTitles::install();  // once is enough
  // 400 W's are wider than any screen, which exercises the cap.
  const QString longest(400, QChar('W'));
  const struct {
    const char* title;
    QString text;
    const char* informative;
  } cases[] = {
      {"The changes could not be applied", "The changes could not be applied", "Access Denied"},
      {"Do you want to save the changes you made?", "Do you want to save the changes you made?", ""},
      {"Remove Connection", "Are you sure you want to delete this connection?", "This cannot be undone"},
      {"Sign-in failed", "x", ""},
      // Never wider than the screen.
      {"A title far longer than any screen", longest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    QMessageBox box(QMessageBox::Warning, c.title, c.text, QMessageBox::Ok);
    box.setInformativeText(c.informative);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const int screen = box.screen()->availableGeometry().width();
    // The lower bound is the title's bar width, capped at 90% of the screen. On a screen 1920 wide
    // the cap is 1920*9/10 = 1728.
    EXPECT_GE(box.width(), qMin(AlertTitles::titleBarWidth(c.title), screen * 9 / 10));
    EXPECT_LE(box.width(), screen);
    // Shown again with other texts (the box lays itself out anew): it fits the new title.
    box.hide();
    // The box is hidden, retitled and shown again, which checks that the width is worked out at
    // every show and not only the first.
    box.setWindowTitle(QString(c.title) + " once more");
    box.setInformativeText("Something else went wrong");
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_GE(box.width(), qMin(AlertTitles::titleBarWidth(box.windowTitle()), screen * 9 / 10));
  }
}
