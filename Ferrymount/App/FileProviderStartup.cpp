/*
 * Starts the link between the app and its File Provider extension. HostFileProviderPlatform
 * answers the chain's platform calls through the shared FileProvider manager, and starts and stops
 * a service host process. FileProviderStartup runs the chain: add and reconnect the domain, fetch
 * the root URL, find the Ferrymount service, open its connection and send it the connection list.
 * Each asynchronous answer comes back to the main thread through onMain. A failed step reruns the
 * chain after a delay, keeping only the newest retry, until the timeout since the first attempt
 * runs out. The extension's log files are also symlinked into the main logs folder.
 */
#include "Ferrymount/App/FileProviderStartup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <csignal>
#include <utility>
#include <cstdlib>
#include <system_error>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Ferrymount/App/FileProvider.h"
#include "Ferrymount/Logger.h"
#include "FerrymountFileProvider/FerrymountService.h"
#include "platform/dispatch.h"
#include "platform/folders.h"

namespace ferrymount::app {

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

// ---- the service host as the platform -----------------------------------------------------------

bool HostFileProviderPlatform::hasManager() { return FileProvider::shared().fpManager() != nullptr; }

void HostFileProviderPlatform::addDomain(Completion done) { FileProvider::shared().addDomain(std::move(done)); }

void HostFileProviderPlatform::reconnectDomain(Completion done) {
  FileProvider::shared().reconnectDomain(std::move(done));
}

void HostFileProviderPlatform::rootURL(
    std::function<void(std::optional<fs::path>, std::optional<Error>)> done) {
  // Reached from the chain only after hasManager held, so the shared manager is not null here.
  FileProvider::shared().fpManager()->get_user_visible_url(fp::ItemIdentifier::root_container, std::move(done));
}

void HostFileProviderPlatform::services(const fs::path& url,
                                        std::function<void(std::optional<Services>, std::optional<Error>)> done) {
  // The lookup runs on the global dispatch queue and done is called there, not on the main thread;
  // the chain moves the answer back with onMain.
  fm::DispatchQueue::global()->async([url, done = std::move(done)] {
    Error error;
    // The code starts at 0, so only a code the lookup sets marks a failure: an empty result with
    // code 0 is passed on as an empty set, which the chain then retries as waiting for the XPC
    // service.
    error.code = 0;
    Services found = fp::Manager::services(url, &error);
    if (found.empty() && error.code != 0) return done(std::nullopt, error);
    done(std::move(found), std::nullopt);
  });
}

void HostFileProviderPlatform::signalErrorResolved(const Error& error, Completion done) {
  FileProvider::shared().fpManager()->signal_error_resolved(error, std::move(done));
}

void HostFileProviderPlatform::signalEnumerator(const fp::ItemIdentifier& container, Completion done) {
  FileProvider::shared().fpManager()->signal_enumerator(container, std::move(done));
}

std::string HostFileProviderPlatform::applicationPath() {
  return QCoreApplication::applicationFilePath().toStdString();
}

int HostFileProviderPlatform::registerApplication() {
  // A host that answers is the one to use.
  if (std::holds_alternative<std::vector<fp::Domain>>(fp::manager_backend()->domains())) return 0;
  QString program;
  // The program is the FERRYMOUNT_FILEPROVIDERD value when fm::folders::nonempty_env yields it,
  // else an executable ferrymount-fileproviderd beside the app, else that bare name, which
  // QProcess looks up on the PATH.
  if (const char* configured = fm::folders::nonempty_env("FERRYMOUNT_FILEPROVIDERD")) {
    program = QString::fromLocal8Bit(configured);
  } else {
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath("ferrymount-fileproviderd");
    program = QFileInfo(beside).isExecutable() ? beside : QStringLiteral("ferrymount-fileproviderd");
  }
  const fs::path log = fm::folders::logs() / "ferrymount-fileproviderd.log";
  // The logs folder is made with mode 0700 before the log file is opened for appending.
  fm::folders::ensure_dir(log.parent_path(), 0700);
  // The host's log names the user's drives and files: the user's alone (it is appended to).
  fm::folders::ensure_private_file(log);
  QProcess host;
  host.setProgram(program);
  host.setStandardOutputFile(QString::fromStdString(log.string()), QIODevice::Append);
  host.setStandardErrorFile(QString::fromStdString(log.string()), QIODevice::Append);
  qint64 pid = 0;
  // Any start failure is returned as ENOENT, which registerFileProviderExtension logs as the
  // status number; the detached host outlives this QProcess object.
  if (!host.startDetached(&pid)) return ENOENT;
  Logger::shared().info("Started the File Provider service host",
                        {{"program", program.toStdString()}, {"pid", std::to_string(pid)}});
  // A descriptor from an earlier start is closed before it is replaced, so only the newest host is
  // tracked and stopped.
  if (startedHost_ >= 0) ::close(startedHost_);
  // A process descriptor names this very process even after its number is given to another.
  startedHost_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  return 0;
}

void HostFileProviderPlatform::stopStartedHost() {
  if (startedHost_ < 0) return;
  // The member is cleared first, so a second call returns at once and the destructor does not
  // close the descriptor again.
  const int host = std::exchange(startedHost_, -1);
  Logger::shared().info("Stopping the File Provider service host");
  // Waits only when SIGTERM was delivered; either way the descriptor is closed below.
  if (::syscall(SYS_pidfd_send_signal, host, SIGTERM, nullptr, 0) == 0) {
    pollfd ended{host, POLLIN, 0};
    // A process descriptor turns readable when the process exits, so poll returns 1 on exit and 0
    // when the timeout passes; an error (-1) is not logged.
    const int waited = ::poll(&ended, 1, static_cast<int>(hostStopTimeout.count()));
    if (waited == 0) {
      // The seconds are whole: a 2500 ms timeout would be logged as 2 s.
      Logger::shared().error("The File Provider service host did not stop within " +
                             std::to_string(hostStopTimeout.count() / 1000) + " s");
    }
  }
  ::close(host);
}

HostFileProviderPlatform::~HostFileProviderPlatform() {
  // Only closes the descriptor; a host that is still running gets no signal.
  if (startedHost_ >= 0) ::close(startedHost_);
}

// ---- the chain ----------------------------------------------------------------------------------

FileProviderStartup::FileProviderStartup(LaunchClock& clock, FileProviderPlatform& platform,
                                         std::function<std::vector<std::string>()> connections, QObject* parent)
    : QObject(parent), clock_(clock), platform_(platform), connections_(std::move(connections)) {}

void FileProviderStartup::onMain(QPointer<FileProviderStartup> self, std::function<void()> step) {
  // Without an application object the step is dropped and never runs.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // The pointer is looked at on the main thread only, where the object goes: a step still
  // waiting when the object has gone is dropped.
  QMetaObject::invokeMethod(app, [self, step = std::move(step)] {
    if (self) step();
  }, Qt::QueuedConnection);
}

void FileProviderStartup::domainIdentifiers(std::function<void(std::vector<std::string>)> done) {
  QPointer<FileProviderStartup> self(this);
  fp::Manager::get_domains([self, done = std::move(done)](std::vector<fp::Domain> domains, std::optional<fp::Error>) {
    // A failed query names no domain.
    std::vector<std::string> ids;
    for (const fp::Domain& d : domains) ids.push_back(d.identifier);
    // ids is copied into the step, so done runs on the main thread and only while this object
    // lives.
    onMain(self, [done, ids] { done(ids); });
  });
}

void FileProviderStartup::renameDomain(const std::string& identifier, const std::string& displayName,
                                       std::function<void(std::optional<std::string>)> done) {
  QPointer<FileProviderStartup> self(this);
  // Calls add with the given identifier and the new display name; any error reaches done as its
  // what() text, on the main thread and only while this object lives.
  fp::Manager::add({identifier, displayName}, [self, done = std::move(done)](std::optional<fp::Error> error) {
    std::optional<std::string> failure;
    if (error) failure = error->what();
    onMain(self, [done, failure] { done(failure); });
  });
}

void FileProviderStartup::updateFileProviderExtension(std::chrono::milliseconds startedAt, int retryCount) {
  // A fresh start (retryCount 0) drops any retry still waiting, so that retry cannot start a
  // second chain.
  if (retryCount == 0) cancelPendingRetry();
  // Registration runs on attempts 0, 5, 10 and so on, and may start the service host when none
  // answers.
  if (retryCount % 5 == 0) registerFileProviderExtension();
  // Without a manager the chain stops here and schedules no retry.
  if (!platform_.hasManager()) return;

  // The answers come on other threads; each step is taken back to the main thread, and only while
  // this object lives.
  QPointer<FileProviderStartup> self(this);
  // this is used only inside onMain steps, which run only while self is still set.
  platform_.addDomain([this, self, startedAt, retryCount](std::optional<fp::Error> error) {
    onMain(self, [this, self, startedAt, retryCount, error] {
      // An add error does not end the chain: it is logged, and the reconnect decides whether to
      // retry.
      if (error) {
        Logger::shared().info("Continuing File Provider startup after addDomain warning: " +
                              error->localized_description);
      }
      platform_.reconnectDomain([this, self, startedAt, retryCount](std::optional<fp::Error> error) {
        onMain(self, [this, self, startedAt, retryCount, error] {
          // Each failing step below reruns the whole chain, logging what it was waiting for; the
          // error may be absent.
          if (error) return scheduleFileProviderStartupRetry(startedAt, retryCount, "waiting for domain reconnect", error);
          platform_.rootURL([this, self, startedAt, retryCount](std::optional<fs::path> url, std::optional<fp::Error> error) {
            onMain(self, [this, self, startedAt, retryCount, url, error] {
              if (!url) {
                return scheduleFileProviderStartupRetry(startedAt, retryCount, "waiting for root container URL", error);
              }
              platform_.services(*url, [this, self, startedAt, retryCount](std::optional<FileProviderPlatform::Services> found,
                                                                     std::optional<fp::Error> error) {
                onMain(self, [this, startedAt, retryCount, found, error] {
                  if (!found) {
                    return scheduleFileProviderStartupRetry(startedAt, retryCount,
                                                            "waiting for File Provider services", error);
                  }
                  // The service must be listed under ferrymountServiceName and be non-null, or the
                  // chain retries.
                  const auto it = found->find(ferrymountServiceName);
                  if (it == found->end() || !it->second) {
                    return scheduleFileProviderStartupRetry(startedAt, retryCount,
                                                            "waiting for File Provider XPC service", std::nullopt);
                  }
                  connectAndConfigure(startedAt, retryCount, it->second);
                });
              });
            });
          });
        });
      });
    });
  });
}

void FileProviderStartup::connectAndConfigure(std::chrono::milliseconds startedAt, int retryCount,
                                              std::shared_ptr<fp::Service> service) {
  const std::shared_ptr<fp::xpc::Connection> connection = service->connection();
  // A service without a connection retries the chain.
  if (!connection) {
    return scheduleFileProviderStartupRetry(startedAt, retryCount, "waiting for File Provider connection",
                                            std::nullopt);
  }
  // Only the hello selector is acted on, with a debug log; other calls from the extension are
  // ignored.
  connection->set_exported_object([](const std::string& selector, const json&) {
    if (selector == kHelloSelector) Logger::shared().debug("hello from the File Provider extension");
  });
  connection->set_exported_interface(ferrymountHostServiceInterface());
  connection->set_remote_object_interface(ferrymountServiceInterface());
  // Interruptions are ignored; validity is checked once, right after resume.
  connection->set_interruption_handler([] {});
  connection->resume();
  if (!connection->is_valid()) {
    return scheduleFileProviderStartupRetry(startedAt, retryCount, "waiting for File Provider proxy", std::nullopt);
  }
  // Once the connection is valid, a retry scheduled meanwhile is dropped; a failed configure call
  // below schedules a fresh one.
  cancelPendingRetry();

  // Without a connections function the extension is configured with an empty list.
  const std::vector<std::string> list = connections_ ? connections_() : std::vector<std::string>{};
  // A resumed connection stays open after this function lets go of it; the extension keeps the
  // domain connected while it is.
  if (!connection->call(kConfigureSelector, json::array({list}))) {
    return scheduleFileProviderStartupRetry(startedAt, retryCount, "waiting for File Provider proxy", std::nullopt);
  }
  // configured_ counts successful configurations; the configured signal carries the same names as
  // Qt strings.
  ++configured_;
  QStringList shown;
  for (const auto& c : list) shown.append(QString::fromStdString(c));
  Logger::shared().info("File Provider configured", {{"drives", std::to_string(list.size())}});
  emit configured(shown);

  // A reconnect failure here is only logged and does not retry.
  platform_.reconnectDomain([](std::optional<fp::Error> error) {
    if (error) {
      Logger::shared().warning("Failed to reconnect File Provider after configuration: " +
                               error->localized_description);
    }
  });
  // Checked again because the signals below go straight to the shared manager.
  if (!platform_.hasManager()) return;
  // The signals follow one another off the main thread; the first failure ends them.
  FileProviderPlatform* platform = &platform_;
  auto warn = [](const fp::Error& e) {
    Logger::shared().warning("Error waiting for File Provider connection: " + e.localized_description);
  };
  // Order: mark the server-unreachable error resolved, then signal the root container, then the
  // working set.
  platform->signalErrorResolved(
      fp::Error::file_provider(fp::fp_error::server_unreachable), [platform, warn](std::optional<fp::Error> error) {
        if (error) return warn(*error);
        platform->signalEnumerator(fp::ItemIdentifier::root_container, [platform, warn](std::optional<fp::Error> error) {
          if (error) return warn(*error);
          platform->signalEnumerator(fp::ItemIdentifier::working_set, [warn](std::optional<fp::Error> error) {
            if (error) warn(*error);
          });
        });
      });
}

void FileProviderStartup::scheduleFileProviderStartupRetry(std::chrono::milliseconds startedAt, int retryCount,
                                                           const std::string& reason,
                                                           const std::optional<fp::Error>& error) {
  // elapsed counts from the chain's first attempt, not this one: with a 30 s timeout, a chain
  // started 5 s after launch gives up at its first failure from 35 s on.
  const auto elapsed = clock_.sinceLaunch() - startedAt;
  if (elapsed >= fileProviderStartupRetryTimeout) {
    std::string text = "File Provider startup failed after " + std::to_string(retryCount) + " retries over " +
                       std::to_string(fileProviderStartupRetryTimeout.count() / 1000) + "s (" + reason + ")";
    if (error) text += ": " + error->localized_description;
    Logger::shared().error(text);
    return;
  }
  Logger::shared().info("Retrying File Provider startup (" + reason + ")" +
                        (error ? ": " + error->localized_description : std::string()));
  // Each retry takes a new ticket and pendingRetry_ holds only the newest: if ticket 3 is pending
  // and ticket 4 is issued, ticket 3's timer finds 4 and returns.
  const std::uint64_t ticket = ++lastTicket_;
  pendingRetry_ = ticket;  // replaces (so cancels) the one pending
  QPointer<FileProviderStartup> self(this);
  clock_.after(fileProviderStartupRetryDelay, [self, ticket, startedAt, retryCount] {
    if (!self || self->pendingRetry_ != ticket) return;
    // Cleared before the rerun, which issues its own ticket if it fails again.
    self->pendingRetry_ = 0;
    self->updateFileProviderExtension(startedAt, retryCount + 1);
  });
}

void FileProviderStartup::registerFileProviderExtension() {
  const int status = platform_.registerApplication();
  // A non-zero status is only logged; the chain goes on, and the next registration comes five
  // attempts later.
  if (status != 0) {
    Logger::shared().warning("LaunchServices failed to register Ferrymount app " + platform_.applicationPath() +
                             ": " + std::to_string(status));
  }
}

fs::path FileProviderStartup::fm_logs() { return fm::folders::logs(); }

fs::path FileProviderStartup::extension_logs() {
  // The extension's logs folder is taken as the folder of its log file.
  return Logger::logFile("com.ferrymount.Ferrymount.FileProvider").parent_path();
}

void FileProviderStartup::symlinkFileProviderLogs(const fs::path& logs, const fs::path& extensionLogs) {
  std::error_code ec;
  // At the first start the extension has not written a log yet: there is nothing to link.
  if (!fs::exists(extensionLogs, ec) && !ec) return;
  fm::folders::ensure_dir(logs, 0700);
  std::vector<fs::path> linked;
  // Collects the targets of links in logs that still exist and lie under extensionLogs, matched by
  // plain string prefix; any error stops the scan and is logged below.
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    const bool isLink = it->is_symlink(ec);
    if (ec) break;
    if (!isLink) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec) break;
    if (fs::exists(target) && target.string().rfind(extensionLogs.string(), 0) == 0) linked.push_back(target);
  }
  if (ec) {
    Logger::shared().error("Unable to list contents of main logs directory", {{"error", ec.message()}});
    return;
  }
  std::vector<fs::path> entries;
  // Only the top level of the extension's folder is listed.
  for (fs::directory_iterator it(extensionLogs, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    Logger::shared().error("Unable to list contents of file provider logs directory", {{"error", ec.message()}});
    return;
  }
  const std::string base = extensionLogs.string();
  for (const fs::path& entry : entries) {
    // Entries that a link already points to are skipped.
    if (std::find(linked.begin(), linked.end(), entry) != linked.end()) continue;
    const std::string path = entry.string();
    if (path.rfind(base, 0) != 0) continue;
    // The link keeps the entry's path below base: with base /e and entry /e/a.log, the link is
    // <logs>/a.log.
    const fs::path link = fs::path(logs.string() + path.substr(base.size()));
    std::error_code exists;
    // Any existing file or link of that name is left alone.
    if (fs::exists(link, exists)) continue;
    std::error_code made;
    // The target is made absolute, since a relative target would be resolved against the logs
    // folder rather than the current directory.
    fs::create_symlink(fs::absolute(entry), link, made);
    // A failure is logged and the loop goes on with the next entry.
    if (made) {
      Logger::shared().error("Error creating file provider log symlink", {{"error", made.message()},
                                                                          {"symlink.source", path},
                                                                          {"symlink.destination", link.string()}});
    }
  }
}

}  // namespace ferrymount::app
