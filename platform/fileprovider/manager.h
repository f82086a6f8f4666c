// The domain manager: registers domains with the service host and asks it about them.
//
// Inside the host (and so inside the extension) a manager talks to the host directly; in any other
// process (the application) it is a client of the host's control socket,
// fm::folders::runtime()/"fileproviderd.sock". Completions run on the global dispatch queue,
// never inside the call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fileprovider/types.h"
#include "platform/fileprovider/xpc.h"

namespace fm::fileprovider {

template <typename T>
using Result = std::variant<T, Error>;

// Who answers manager requests. Every call returns promptly: work on the extension's side (a
// working-set pass after a signal, for instance) runs later on the host's threads.
class ManagerBackend {
 public:
  virtual ~ManagerBackend() = default;
  virtual std::optional<Error> add_domain(const Domain& domain) = 0;
  virtual std::optional<Error> remove_domain(const DomainIdentifier& domain) = 0;
  virtual Result<std::vector<Domain>> domains() = 0;
  virtual std::optional<Error> disconnect(const DomainIdentifier& domain, const std::string& reason,
                                          DisconnectionOptions options) = 0;
  virtual std::optional<Error> reconnect(const DomainIdentifier& domain) = 0;
  virtual Result<std::filesystem::path> temporary_directory(const DomainIdentifier& domain) = 0;
  virtual Result<std::filesystem::path> user_visible_url(const DomainIdentifier& domain,
                                                         const ItemIdentifier& item) = 0;
  virtual std::optional<Error> signal_enumerator(const DomainIdentifier& domain, const ItemIdentifier& container) = 0;
  virtual std::optional<Error> signal_error_resolved(const DomainIdentifier& domain, const Error& error) = 0;
  virtual Result<std::pair<ItemIdentifier, DomainIdentifier>> identifier_for_user_visible_file(
      const std::filesystem::path& path) = 0;
  // The services offered for the item at a path: name and the caller's end of a new connection
  // (a socket the caller owns).
  virtual Result<std::vector<std::pair<std::string, int>>> services(const std::filesystem::path& path) = 0;
  // The direct entries of a folder. This one reads the folder; the host answers for its domains'
  // folders from its item table, so that code running inside the host never reads the host's own mount.
  virtual Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& folder);
};

// The backend this process uses: the one installed by the host, else a control-socket client.
std::shared_ptr<ManagerBackend> manager_backend();
// A client of the host's control socket at `socket` (default: the runtime folder's).
std::shared_ptr<ManagerBackend> control_socket_client(std::optional<std::filesystem::path> socket = std::nullopt);
std::filesystem::path control_socket_path();

// A service found for a user-visible file.
class Service {
 public:
  Service(std::string name, int fd);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  const std::string& name() const { return name_; }
  // The connection to the service (made once; later calls give the same one). Set its interfaces,
  // then resume it.
  std::shared_ptr<xpc::Connection> connection();

 private:
  std::string name_;
  int fd_;
  std::shared_ptr<xpc::Connection> connection_;
};

class Manager {
 public:
  using Completion = std::function<void(std::optional<Error>)>;

  // The manager of a registered domain; null when the domain is not registered (or the host
  // cannot be reached).
  static std::shared_ptr<Manager> for_domain(const Domain& domain);
  // The manager of a domain whether or not the host has it yet (or runs at all): its requests
  // fail until the domain is added. The application holds one from its start, before it adds.
  static std::shared_ptr<Manager> of(const Domain& domain);

  static void add(const Domain& domain, Completion completion);
  static void remove(const Domain& domain, Completion completion);
  static void get_domains(std::function<void(std::vector<Domain>, std::optional<Error>)> completion);
  static void get_identifier_for_user_visible_file(
      const std::filesystem::path& url,
      std::function<void(std::optional<ItemIdentifier>, std::optional<DomainIdentifier>, std::optional<Error>)>
          completion);
  // Synchronous: the services for the item at a path, by name (empty on an error, given in *error).
  static std::map<std::string, std::shared_ptr<Service>> services(const std::filesystem::path& url,
                                                                  Error* error = nullptr);
  // Synchronous: the direct entries of a folder (see ManagerBackend::folder_entries).
  static Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& url);

  const Domain& domain() const { return domain_; }
  void disconnect(const std::string& reason, DisconnectionOptions options, Completion completion);
  void reconnect(Completion completion);
  // Throws Error.
  std::filesystem::path temporary_directory_url();
  void get_user_visible_url(const ItemIdentifier& item,
                            std::function<void(std::optional<std::filesystem::path>, std::optional<Error>)> completion);
  void signal_enumerator(const ItemIdentifier& container, Completion completion);
  void signal_error_resolved(const Error& error, Completion completion);

 private:
  Manager(Domain domain, std::shared_ptr<ManagerBackend> backend)
      : domain_(std::move(domain)), backend_(std::move(backend)) {}
  Domain domain_;
  std::shared_ptr<ManagerBackend> backend_;
};

// Control-socket messages (shared by the client and the host): JSON forms of the types above.
nlohmann::json error_to_json(const Error& error);
Error error_from_json(const nlohmann::json& j);

}  // namespace fm::fileprovider
