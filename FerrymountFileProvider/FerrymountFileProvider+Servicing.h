// The service source through which the application configures the extension: it vends the service
// named ferrymountServiceName, greets every connection with hello, takes the drive list from
// configure(connections:), and disconnects the domain when the application's connection ends.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrymountFileProvider/FerrymountFileProvider.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/xpc.h"

namespace ferrymount {

class FerrymountServiceSource : public fm::fileprovider::ServiceSource,
                                public std::enable_shared_from_this<FerrymountServiceSource> {
 public:
  explicit FerrymountServiceSource(std::weak_ptr<DomainState> ext) : ext_(std::move(ext)) {}

  std::string service_name() const override;
  fm::fileprovider::xpc::Endpoint make_listener_endpoint() override;
  // Accepts a connection from this user only (anyone else could replace the drive list).
  bool listener(const std::shared_ptr<fm::fileprovider::xpc::Listener>& listener,
                const std::shared_ptr<fm::fileprovider::xpc::Connection>& connection);
  void configure(const std::vector<std::string>& connections);

  // Listeners handed out that have not yet accepted a connection.
  std::size_t pendingListeners() const;

 private:
  std::weak_ptr<DomainState> ext_;
  mutable std::mutex mutex_;  // guards listeners_ only
  std::set<std::shared_ptr<fm::fileprovider::xpc::Listener>> listeners_;
};

// "connections.plist" in the extension's container.
std::filesystem::path connectionListPath();
// The strings as an XML property list whose root is an array of them.
std::string connectionListPropertyList(const std::vector<std::string>& connections);
// Writes the list whole or not at all (a temporary file in the same folder, renamed over the old).
bool writeConnectionList(const std::filesystem::path& path, const std::vector<std::string>& connections);
// The strings of a list written so; none when there is no such file or it holds no such list.
std::optional<std::vector<std::string>> readConnectionList(const std::filesystem::path& path);

}  // namespace ferrymount
