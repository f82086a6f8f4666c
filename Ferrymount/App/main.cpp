// The application's entry point. `ferrymount --show` asks the running copy to show its popover
// (desktops without a tray, the desktop launcher) and starts the application when none runs.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>

#include <iostream>
#include <optional>
#include <string_view>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/EngineControl.h"
#include "Ferrymount/App/FileProviderStartup.h"
#include "Ferrymount/App/SingleInstance.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsHost.h"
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

// The value after `name`, when given.
std::optional<QString> argumentValue(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == name) return QString::fromLocal8Bit(argv[i + 1]);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrymount;
  const bool show = hasArgument(argc, argv, "--show");
  const QString socketPath = app::SingleInstance::defaultSocketPath();
  // `--object-settings PATH [--mode MODE]`: the file as an absolute path, since the running copy
  // has a working folder of its own.
  std::optional<QString> objectRequest;
  if (const auto file = argumentValue(argc, argv, "--object-settings")) {
    const QString mode = argumentValue(argc, argv, "--mode").value_or(QStringLiteral("objectStorageClass"));
    const QString path = QFileInfo(*file).absoluteFilePath();
    if (path.contains('\n') || path.contains('\t') || !objectsettings::objectModeNamed(mode)) {
      std::cerr << "ferrymount: cannot open the settings of that file" << std::endl;
      return 2;
    }
    objectRequest = mode + '\t' + path;
    QCoreApplication probe(argc, argv);
    if (const auto answer = app::SingleInstance::request(socketPath, "object-settings\t" + *objectRequest)) {
      if (*answer == QLatin1String("opened")) return 0;
      std::cerr << "ferrymount: " << answer->toStdString() << std::endl;
      return 1;
    }
  }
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
  parser.addOption({"object-settings", "Show the settings of a file in a drive's folder.", "path"});
  parser.addOption({"mode", "Which settings --object-settings shows: objectStorageClass, objectEncryption, "
                            "objectGlacierRestore, objectURL or objectACL.", "mode"});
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
    if (objectRequest) {
      const QString answer = delegate.objectSettings().answer(*objectRequest);
      if (answer != QLatin1String("opened")) std::cerr << "ferrymount: " << answer.toStdString() << std::endl;
    }
  });
  return application.exec();
}
