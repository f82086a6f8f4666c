// The File Provider start-up chain: makes sure the domain is added and connected, finds the
// extension's service at the domain's top folder, hands it one connection string per drive
// ("name|ENGINE-ID"), reconnects the domain and signals it. A failed step starts the whole chain
// again a second later, until two minutes have passed since the chain began.
//
// Every platform answer comes on a background queue; the chain goes back to the main thread before
// each step, so the pending-retry slot and the drive list are only touched there.
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ferrymount/App/LaunchLayers.h"
#include "platform/fileprovider/manager.h"
#include "platform/fileprovider/types.h"

namespace ferrymount::app {

// What the chain asks of the platform. Completions may run on any thread.
class FileProviderPlatform {
 public:
  using Error = fm::fileprovider::Error;
  using Completion = std::function<void(std::optional<Error>)>;
  using Services = std::map<std::string, std::shared_ptr<fm::fileprovider::Service>>;

  virtual ~FileProviderPlatform() = default;
  virtual bool hasManager() = 0;
  virtual void addDomain(Completion done) = 0;
  virtual void reconnectDomain(Completion done) = 0;
  // The folder that shows the domain's top.
  virtual void rootURL(std::function<void(std::optional<std::filesystem::path>, std::optional<Error>)> done) = 0;
  virtual void services(const std::filesystem::path& url,
                        std::function<void(std::optional<Services>, std::optional<Error>)> done) = 0;
  virtual void signalErrorResolved(const Error& error, Completion done) = 0;
  virtual void signalEnumerator(const fm::fileprovider::ItemIdentifier& container, Completion done) = 0;
  // Registers the application with the system: here, makes sure the File Provider service host
  // runs, starting it when it does not. 0, or a non-zero status.
  virtual int registerApplication() = 0;
  virtual std::string applicationPath() = 0;
  // Stops the service host that registerApplication() started, and waits for it to end (its
  // folders unmounted); a host that was running already is left alone.
  virtual void stopStartedHost() {}
};

// The real platform: the service host's control socket; starts ferrymount-fileproviderd
// ($FERRYMOUNT_FILEPROVIDERD, else next to this program, else on the PATH) when it is not running,
// and stops that one again when the application quits.
class HostFileProviderPlatform : public FileProviderPlatform {
 public:
  bool hasManager() override;
  void addDomain(Completion done) override;
  void reconnectDomain(Completion done) override;
  void rootURL(std::function<void(std::optional<std::filesystem::path>, std::optional<Error>)> done) override;
  void services(const std::filesystem::path& url,
                std::function<void(std::optional<Services>, std::optional<Error>)> done) override;
  void signalErrorResolved(const Error& error, Completion done) override;
  void signalEnumerator(const fm::fileprovider::ItemIdentifier& container, Completion done) override;
  int registerApplication() override;
  std::string applicationPath() override;
  void stopStartedHost() override;
  ~HostFileProviderPlatform() override;

  // How long a host that was asked to stop may take to unmount its folders.
  static constexpr std::chrono::milliseconds hostStopTimeout{30'000};

 private:
  int startedHost_ = -1;  // a process descriptor of the host this process started
};

class FileProviderStartup : public QObject, public FileProviderChain {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds fileProviderStartupRetryTimeout{120'000};
  static constexpr std::chrono::milliseconds fileProviderStartupRetryDelay{1'000};

  // `clock` times the retries and gives "now" (its time since launch); `connections` gives the
  // drives' connection strings when a chain hands them over.
  FileProviderStartup(LaunchClock& clock, FileProviderPlatform& platform,
                      std::function<std::vector<std::string>()> connections, QObject* parent = nullptr);

  void registerExtension() override { registerFileProviderExtension(); }
  void updateExtension() override { updateFileProviderExtension(clock_.sinceLaunch(), 0); }
  void symlinkLogs() override { symlinkFileProviderLogs(fm_logs(), extension_logs()); }
  void stopHost() override { platform_.stopStartedHost(); }
  void domainIdentifiers(std::function<void(std::vector<std::string>)> done) override;
  void renameDomain(const std::string& identifier, const std::string& displayName,
                    std::function<void(std::optional<std::string>)> done) override;

  void updateFileProviderExtension(std::chrono::milliseconds startedAt, int retryCount);
  void scheduleFileProviderStartupRetry(std::chrono::milliseconds startedAt, int retryCount, const std::string& reason,
                                        const std::optional<fm::fileprovider::Error>& error);
  void registerFileProviderExtension();
  // Links every file of the extension's log folder into the application's, once.
  static void symlinkFileProviderLogs(const std::filesystem::path& logs, const std::filesystem::path& extensionLogs);

  bool retryPending() const { return pendingRetry_ != 0; }
  // How many chains reached the extension (for the tests and the log).
  int configuredCount() const { return configured_; }

 signals:
  // The extension was handed this list.
  void configured(const QStringList& connections);

 private:
  static std::filesystem::path fm_logs();
  static std::filesystem::path extension_logs();
  void cancelPendingRetry() { pendingRetry_ = 0; }
  // Runs `step` on the main thread (later, even when called there), unless the object is gone
  // by then; callable from any thread.
  static void onMain(QPointer<FileProviderStartup> self, std::function<void()> step);
  void connectAndConfigure(std::chrono::milliseconds startedAt, int retryCount,
                           std::shared_ptr<fm::fileprovider::Service> service);

  LaunchClock& clock_;
  FileProviderPlatform& platform_;
  std::function<std::vector<std::string>()> connections_;
  std::uint64_t pendingRetry_ = 0;  // the ticket of the one retry that may run; 0: none
  std::uint64_t lastTicket_ = 0;
  int configured_ = 0;
};

}  // namespace ferrymount::app
