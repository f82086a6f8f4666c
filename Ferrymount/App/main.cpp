// The application's entry point. `ferrymount --show` asks the running copy to show its popover
// (desktops without a tray, the desktop launcher) and starts the application when none runs.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QTimer>

#include <iostream>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/EngineControl.h"
#include "Ferrymount/App/FileProviderStartup.h"
#include "Ferrymount/App/SingleInstance.h"
#include "Ferrymount/UI/Icons.h"

namespace {

bool hasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == name) return true;
  }
  return false;
}

// Without a desktop icon theme (a bare session, offscreen), the standard one is used when present.
void chooseIconTheme() {
  const QString theme = QIcon::themeName();
  if ((theme.isEmpty() || theme == QLatin1String("hicolor")) && QDir("/usr/share/icons/Adwaita").exists()) {
    QIcon::setThemeName("Adwaita");
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrymount;
  const bool show = hasArgument(argc, argv, "--show");
  const QString socketPath = app::SingleInstance::defaultSocketPath();
  if (show) {
    QCoreApplication probe(argc, argv);
    if (const auto answer = app::SingleInstance::request(socketPath, "show")) {
      std::cout << answer->toStdString() << std::endl;
      return *answer == QLatin1String("shown") ? 0 : 1;
    }
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName("Ferrymount");
  QApplication::setOrganizationName("Ferrymount");
  QApplication::setApplicationVersion(FERRYMOUNT_VERSION);
  QApplication::setDesktopFileName("ferrymount");
  // A menu-bar application: closing its last window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  chooseIconTheme();
  QApplication::setWindowIcon(ui::applicationIcon());

  QCommandLineParser parser;
  parser.setApplicationDescription("Remote storage as ordinary folders.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption({"show", "Show the popover of the running copy (start one when none runs)."});
  parser.addPositionalArgument("files", "Documents to open.", "[files...]");
  parser.process(application);

  app::QtLaunchClock clock;
  app::EngineControl engines(app::EngineEntryPoints::inProcess());
  app::HostFileProviderPlatform platform;
  app::AppDelegate* self = nullptr;
  app::FileProviderStartup fileProvider(clock, platform, [&self] {
    return self ? self->connectionStrings() : std::vector<std::string>{};
  });
  app::AppDelegate delegate({clock, engines, fileProvider}, socketPath);
  self = &delegate;
  engines.setActivate([&delegate] { delegate.activate(); });
  const QStringList documents = parser.positionalArguments();
  QTimer::singleShot(0, &delegate, [&] {
    delegate.applicationDidFinishLaunching();
    if (show) delegate.togglePopover(&delegate);
    if (!documents.isEmpty()) delegate.openDocuments(documents);
  });
  return application.exec();
}
