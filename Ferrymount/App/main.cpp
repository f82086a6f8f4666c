// The application's entry point. `ferrymount --show` asks the running copy to show its popover
// (desktops without a tray, the desktop launcher) and starts the application when none runs.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/EngineControl.h"
#include "Ferrymount/App/FileProviderStartup.h"
#include "Ferrymount/App/SingleInstance.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsHost.h"
#include "Ferrymount/Logger.h"
#include "Ferrymount/UI/Icons.h"
#include "engine/Terminal.h"
#include "platform/folders.h"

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

// SIGTERM, SIGINT and SIGHUP end the application as its Quit does: the handler only writes to a
// socket that the event loop watches.
int stopSignals[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(stopSignals[1], &byte, 1);
}

void quitOnStopSignals(ferrymount::app::AppDelegate& delegate) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, stopSignals) != 0) return;
  auto* notifier = new QSocketNotifier(stopSignals[0], QSocketNotifier::Read, &delegate);
  QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate] {
    char bytes[16];
    while (::read(stopSignals[0], bytes, sizeof bytes) > 0) {
    }
    delegate.quit();
  });
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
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

  // The web engine of the sign-in window refuses to start as root inside its sandbox, and ends the
  // whole process when it does: as root it runs without it (a flag the user set stays).
  if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Ferrymount");
  QApplication::setOrganizationName("Ferrymount");
  QApplication::setApplicationVersion(FERRYMOUNT_VERSION);
  QApplication::setDesktopFileName("ferrymount");
  // A menu-bar application: closing its last window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  chooseIconTheme();
  QApplication::setWindowIcon(ui::applicationIcon());
  // The settings file names the user's drives and windows: the user's alone, before the first
  // setting is written (a rewrite keeps the mode of the file it replaces).
  fm::folders::make_own_folders_private();
  fm::folders::ensure_private_dir(fm::folders::config());
  fm::folders::ensure_private_file(fm::folders::config() / "Ferrymount.conf");

  QCommandLineParser parser;
  parser.setApplicationDescription("Remote storage as ordinary folders.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption({"show", "Show the popover of the running copy (start one when none runs)."});
  parser.addOption({"object-settings", "Show the settings of a file in a drive's folder.", "path"});
  parser.addOption({"mode", "Which settings --object-settings shows: objectStorageClass, objectEncryption, "
                            "objectGlacierRestore, objectURL or objectACL.", "mode"});
  parser.addOption({"verbose", "The whole log on the terminal too (else it is in the logs folder)."});
  parser.addPositionalArgument("files", "Documents to open.", "[files...]");
  parser.process(application);
  if (!parser.isSet("verbose")) {
    // The terminal is the user's: it is told what happens in words, and the log (the engines'
    // and the libraries' output too) goes to the logs folder.
    try {
      const std::filesystem::path logs = fm::folders::logs();
      if (fm::folders::ensure_dir(logs, 0700)) fm::terminal::keep_for_user((logs / "ferrymount-console.log").string());
    } catch (const std::exception& e) {
      std::cerr << "ferrymount: the log stays on the terminal: " << e.what() << std::endl;
    }
    Logger::setTerminal([](const std::string& line) { fm::terminal::say(line); });
  }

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
  quitOnStopSignals(delegate);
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
