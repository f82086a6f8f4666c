// The principal object and its service source, built directly over a recording manager: domain
// state, identifier resolution, and the application's configure connection.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Ferrymount/FileProviderDomain.h"
#include "Ferrymount/FmMessages.h"
#include "FerrymountFileProvider/FerrymountFileProvider+Servicing.h"
#include "FerrymountFileProvider/FerrymountFileProvider.h"
#include "FerrymountFileProvider/FerrymountService.h"
#include "platform/fileprovider/manager.h"
#include "support/test_support.h"

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using ferrymount::FerrymountFileProvider;
using ferrymount::FerrymountServiceSource;
using nlohmann::json;

namespace {

// Tests the Ferrymount File Provider extension against RecordingManager, a manager backend that
// SetUp installs and TearDown removes, which counts reconnects and records disconnect reasons.
// make() builds an extension and waits for the reconnect that creation requests. source() fetches
// the extension's single service source. AppClient plays the application over a listener endpoint
// of that source: it waits for the service's hello and then sends configureWithConnections:. SetUp
// deletes the connection list file, so each test sees only its own writes to it.
const fp::Domain kDomain{ferrymount::kFileProviderDomainIdentifier, ""};

using fmtest::eventually;

// A manager that knows one domain and records the requests about it.
class RecordingManager : public fp::ManagerBackend {
 public:
  explicit RecordingManager(fs::path folder) : folder_(std::move(folder)) {}

  std::optional<fp::Error> add_domain(const fp::Domain&) override { return std::nullopt; }
  std::optional<fp::Error> remove_domain(const fp::DomainIdentifier&) override { return std::nullopt; }
  // Lists the two domains the tests create extensions for. The second ends in ".rw", which
  // isWritableRootDomain accepts.
  fp::Result<std::vector<fp::Domain>> domains() override {
    return std::vector<fp::Domain>{kDomain, fp::Domain{"com.example.files.rw", ""}};
  }
  // The test thread polls the recorded values through eventually while the service's threads may
  // be recording, so writers and readers both take m_.
  std::optional<fp::Error> disconnect(const fp::DomainIdentifier&, const std::string& reason,
                                     fp::DisconnectionOptions) override {
    std::lock_guard lock(m_);
    disconnects.push_back(reason);
    return std::nullopt;
  }
  std::optional<fp::Error> reconnect(const fp::DomainIdentifier&) override {
    std::lock_guard lock(m_);
    ++reconnects;
    return std::nullopt;
  }
  fp::Result<fs::path> temporary_directory(const fp::DomainIdentifier&) override { return folder_ / "tmp"; }
  fp::Result<fs::path> user_visible_url(const fp::DomainIdentifier&, const fp::ItemIdentifier&) override {
    return folder_ / "Ferrymount";
  }
  std::optional<fp::Error> signal_enumerator(const fp::DomainIdentifier&, const fp::ItemIdentifier&) override {
    return std::nullopt;
  }
  std::optional<fp::Error> signal_error_resolved(const fp::DomainIdentifier&, const fp::Error&) override {
    return std::nullopt;
  }
  // Always fails with ENOENT.
  fp::Result<std::pair<fp::ItemIdentifier, fp::DomainIdentifier>> identifier_for_user_visible_file(
      const fs::path&) override {
    return fp::Error::posix(ENOENT);
  }
  fp::Result<std::vector<std::pair<std::string, int>>> services(const fs::path&) override {
    return std::vector<std::pair<std::string, int>>{};
  }

  // Returns a copy taken under the lock, so callers compare values without racing the service
  // threads.
  int reconnectCount() {
    std::lock_guard lock(m_);
    return reconnects;
  }
  std::vector<std::string> disconnectReasons() {
    std::lock_guard lock(m_);
    return disconnects;
  }

 private:
  fs::path folder_;
  std::mutex m_;
  int reconnects = 0;
  std::vector<std::string> disconnects;
};

// The application's side of the service connection.
struct AppClient {
  std::shared_ptr<fp::xpc::Connection> connection;
  fmtest::EventCount hello, closed;

  // The remote interface defaults to the real service interface. The wrong-shape test passes a
  // loose one so it can send calls the real interface would reject. Handlers are set before
  // resume() so no early event is missed.
  explicit AppClient(int fd, fp::xpc::Interface remote = ferrymount::ferrymountServiceInterface()) {
    connection = fp::xpc::Connection::adopt(fd);
    connection->set_exported_interface(ferrymount::ferrymountHostServiceInterface());
    // Ignores the selector and arguments: any call from the service counts as one hello.
    connection->set_exported_object([this](const std::string&, const json&) { hello.notify(); });
    connection->set_remote_object_interface(std::move(remote));
    connection->set_invalidation_handler([this] { closed.notify(); });
    connection->resume();
  }
  // Ends the connection when the client leaves scope.
  ~AppClient() { connection->invalidate(); }
  // Wraps the list as the call's single argument, so {"Work|A1"} is sent as [["Work|A1"]]. A true
  // result does not mean the extension is configured, so tests then wait with eventually.
  bool configure(json list) { return connection->call("configureWithConnections:", json::array({std::move(list)})); }
};

class Extension : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"fpext"};
  // Declared after dir because it reads dir.path(); reordering the two members would hand it an
  // unbuilt path.
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>(dir.path());

  void SetUp() override {
    fp::install_manager_backend(manager);
    fs::remove(ferrymount::connectionListPath());
  }
  void TearDown() override { fp::install_manager_backend(nullptr); }

  // Waits for the reconnect that creation asks for, so counts taken afterwards start from it.
  std::unique_ptr<FerrymountFileProvider> make(const fp::Domain& domain = kDomain) {
    // An unregistered domain leaves fpManager() empty and requests no reconnect, so the wait is
    // skipped for it.
    const int before = manager->reconnectCount();
    auto ext = std::make_unique<FerrymountFileProvider>(domain, FerrymountFileProvider::Options{dir / "caches"});
    if (ext->fpManager()) {
      EXPECT_TRUE(eventually([&] { return manager->reconnectCount() == before + 1; }));
    }
    return ext;
  }

  // Reads sources right after the call, which relies on supported_service_sources answering before
  // it returns. The cancel test checks that as well.
  std::shared_ptr<FerrymountServiceSource> source(FerrymountFileProvider& ext) {
    std::vector<std::shared_ptr<fp::ServiceSource>> sources;
    ext.supported_service_sources(fp::ItemIdentifier::root_container,
                                  [&](auto s, auto error) { ASSERT_FALSE(error); sources = std::move(s); });
    EXPECT_EQ(sources.size(), 1u);
    return std::dynamic_pointer_cast<FerrymountServiceSource>(sources.at(0));
  }

  std::string plist() { return fmtest::read_file(ferrymount::connectionListPath()); }
};

TEST_F(Extension, CreationSetsUpTheDomainState) {
  // An entry left over from an earlier run is gone once the extension starts.
  {
    // The inner scope closes this cache before the extension opens the same "ff-" cache, which it
    // is expected to clear.
    fp::ObjectCache old({.name = "ff-" + kDomain.description(), .folder = dir / "caches"});
    old.set_object("D-D|1", "stale", std::chrono::hours(1));
  }
  auto ext = make();
  // The manager is new for each test, so creation's reconnect is the only one counted.
  EXPECT_EQ(manager->reconnectCount(), 1);
  EXPECT_FALSE(ext->configured());
  EXPECT_TRUE(ext->connectedDomains().empty());
  ASSERT_TRUE(ext->storage() && ext->itemStorage());
  EXPECT_EQ(ext->storage()->folder().filename(), "f-" + kDomain.description());
  EXPECT_EQ(ext->itemStorage()->object("D-D|1"), std::nullopt);
  EXPECT_EQ(ext->tempURL(), dir / "tmp");
  EXPECT_TRUE(eventually([&] { return ext->rootURL() == dir / "Ferrymount"; }));
  EXPECT_EQ(ferrymount::FmMessages::sharedInstance().fmMessagesName(), "fmclient");
  EXPECT_FALSE(ext->writableRoot());
  EXPECT_TRUE(make(fp::Domain{"com.example.files.rw", ""})->writableRoot());

  // A domain is writable when its identifier is "rw" or ends in ".rw". For example, "a.rw" is
  // writable, while "a.rwx" and "a.rw.x" are not.
  for (const auto& [id, writable] : std::vector<std::pair<std::string, bool>>{
           {"com.ferrymount.Ferrymount.FileProvider", false}, {"a.rw", true}, {"rw", true}, {"a.rwx", false},
           {"a.rw.x", false}}) {
    EXPECT_EQ(FerrymountFileProvider::isWritableRootDomain(id), writable) << id;
  }

  // Without a manager (the domain is not registered) the object still stands, without its folders.
  auto orphan = make(fp::Domain{"com.example.unknown", ""});
  // An unregistered domain leaves fpManager() empty.
  EXPECT_FALSE(orphan->fpManager());
  EXPECT_FALSE(orphan->tempURL());
}

TEST_F(Extension, ConnectionStringsNameTheDrives) {
  // Each case pairs a list of "name|drive" strings with the drive domains expected from it. The
  // drive is the text after the last "|". Entries with an empty name or no drive are dropped.
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {{"Work|A1", "Home|B2"}, {"A1", "B2"}},
      {{"|A1", "Home|B2"}, {"B2"}},          // no name
      {{"Work", "Work|", "Home|B2"}, {"B2"}},  // no drive domain
      {{"Left|Right|C3"}, {"C3"}},            // a name holding "|" keeps its drive
      {json::array(), {}},
  };
  auto ext = make();
  for (const auto& [list, domains] : cases) {
    // Delivers the list straight to the state, bypassing the service connection.
    ext->state()->deliver(list.get<std::vector<std::string>>());
    EXPECT_EQ(ext->connectedDomains(), domains) << list.dump();
  }
}

// Resolution splits at the first "|": "B2|dir|a|b" gives domain B2 and item "dir|a|b". An
// unconnected drive yields code -1005 with the raw identifier in user_info. The root container
// resolves to "ferrymount" even before any delivery.
TEST_F(Extension, IdentifiersResolveOnlyForConnectedDrives) {
  auto ext = make();
  auto resolved = [&](const std::string& raw) -> json {
    auto r = ext->resolve(fp::ItemIdentifier(raw));
    if (auto* e = std::get_if<fp::Error>(&r)) {
      return {{"code", e->code}, {"identifier", e->user_info[fp::error_item_identifier_key]}};
    }
    const auto& ok = std::get<ferrymount::ResolvedIdentifier>(r);
    return {ok.domain, ok.itemID};
  };
  EXPECT_EQ(resolved("B2|x"), json({{"code", -1005}, {"identifier", "B2|x"}}));
  EXPECT_EQ(resolved("NSFileProviderRootContainerItemIdentifier"),
            json({"ferrymount", "NSFileProviderRootContainerItemIdentifier"}));

  ext->state()->deliver({"Work|A1", "Home|B2"});
  EXPECT_EQ(resolved("B2|x"), json({"B2", "x"}));
  EXPECT_EQ(resolved("B2|dir|a|b"), json({"B2", "dir|a|b"}));
  EXPECT_EQ(resolved("B2|0"), json({"B2", "0"}));

  // A later, shorter list replaces the earlier one, so B2 stops resolving.
  ext->state()->deliver({"Work|A1"});
  EXPECT_EQ(resolved("B2|x")["code"], -1005);
}

TEST_F(Extension, TheApplicationConfiguresTheDrivesThroughTheService) {
  auto ext = make();
  auto src = source(*ext);
  EXPECT_EQ(src->service_name(), "com.ferryMount.FerrymountFileProviderService");

  // Two endpoints, two listeners; each is let go once it has its connection.
  auto first = src->make_listener_endpoint();
  auto second = src->make_listener_endpoint();
  // Each endpoint holds one pending listener until a client connects to it.
  EXPECT_EQ(src->pendingListeners(), 2u);
  AppClient app(first.connect());
  AppClient other(second.connect());
  ASSERT_TRUE(app.hello.wait_for(1));
  ASSERT_TRUE(other.hello.wait_for(1));
  EXPECT_TRUE(eventually([&] { return src->pendingListeners() == 0; }));

  const int before = manager->reconnectCount();
  // "&" and "<>" in the names exercise escaping: the list file must hold "&amp;" and
  // "&lt;Home&gt;".
  ASSERT_TRUE(app.configure({"Work & Play|A1", "<Home>|B2"}));
  ASSERT_TRUE(eventually([&] { return ext->configured() && manager->reconnectCount() == before + 1; }));
  EXPECT_EQ(ext->connections(), (std::vector<std::string>{"Work & Play|A1", "<Home>|B2"}));
  EXPECT_EQ(ext->connectedDomains(), (std::vector<std::string>{"A1", "B2"}));
  const std::string file = plist();
  EXPECT_NE(file.find("<array>\n\t<string>Work &amp; Play|A1</string>\n\t<string>&lt;Home&gt;|B2</string>\n</array>"),
            std::string::npos)
      << file;
  struct stat st {};
  ASSERT_EQ(::stat(ferrymount::connectionListPath().c_str(), &st), 0);
  // The list file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty list: configured, nothing resolves, and the domain is still reconnected.
  ASSERT_TRUE(other.configure(json::array()));
  ASSERT_TRUE(eventually([&] { return ext->connections().empty() && manager->reconnectCount() == before + 2; }));
  EXPECT_TRUE(ext->configured());
  EXPECT_NE(plist().find("<array/>"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<fp::Error>(ext->resolve(fp::ItemIdentifier("A1|x"))));

  // The application's connection ending disconnects the domain, once per connection.
  other.connection->invalidate();
  ASSERT_TRUE(eventually([&] { return manager->disconnectReasons().size() == 1; }));
  EXPECT_EQ(manager->disconnectReasons()[0], "Please Launch Ferrymount to continue syncing.");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(manager->disconnectReasons().size(), 1u);
}

TEST_F(Extension, ACallOfTheWrongShapeClosesTheConnectionAndStoresNothing) {
  auto ext = make();
  auto src = source(*ext);
  const int before = manager->reconnectCount();
  // what labels the trace; selector, type and argument shape the call sent.
  struct Shape {
    const char* what;
    const char* selector;
    fp::xpc::ArgType type;
    json argument;
  };
  const std::vector<Shape> shapes = {
      {"a number for the list", "configureWithConnections:", fp::xpc::ArgType::integer, 5},
      {"one string for the list", "configureWithConnections:", fp::xpc::ArgType::string, "Work|A1"},
      {"a method the service does not offer", "forget:", fp::xpc::ArgType::string_array, {"Work|A1"}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    // Declares only the selector and argument type under test, so the client can send a call the
    // service's interface does not accept.
    AppClient bad(src->make_listener_endpoint().connect(),
                  fp::xpc::Interface("loose").method(shape.selector, {shape.type}));
    ASSERT_TRUE(bad.hello.wait_for(1));
    ASSERT_TRUE(bad.connection->call(shape.selector, json::array({shape.argument})));
    EXPECT_TRUE(bad.closed.wait_for(1));
  }
  // Gives any late effect of the rejected calls time to show before absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ext->configured());
  EXPECT_FALSE(fs::exists(ferrymount::connectionListPath()));
  EXPECT_EQ(manager->reconnectCount(), before);
}

TEST_F(Extension, ASourceOutlivingItsExtensionStoresNothingButStillReconnects) {
  auto ext = make();
  auto src = source(*ext);
  auto endpoint = src->make_listener_endpoint();
  // Destroys the extension before any client connects, while the source and its endpoint live on.
  ext.reset();
  AppClient app(endpoint.connect());
  ASSERT_TRUE(app.hello.wait_for(1));
  const int before = manager->reconnectCount();
  ASSERT_TRUE(app.configure({"Work|A1"}));
  EXPECT_TRUE(eventually([&] { return manager->reconnectCount() == before + 1; }));
  // The configured list still reaches the list file, and the domain is still reconnected.
  EXPECT_NE(plist().find("<string>Work|A1</string>"), std::string::npos);
}

TEST_F(Extension, CancellingTheServiceRequestLaterChangesNothing) {
  auto ext = make();
  int calls = 0;
  // "A1|0" belongs to no connected drive, yet one source is still offered. The callback runs
  // before the call returns.
  auto progress = ext->supported_service_sources(fp::ItemIdentifier("A1|0"), [&](auto sources, auto error) {
    ++calls;
    EXPECT_EQ(sources.size(), 1u);
    EXPECT_FALSE(error);
  });
  // Cancelling after the answer must not call the callback again.
  progress->cancel();
  EXPECT_EQ(calls, 1);
}

// The peer of a connection is checked before anything is exported to it.
TEST_F(Extension, AnotherUsersConnectionIsRefused) {
  // Running the peer under another uid needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  char tmpl[] = "/tmp/fpext.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  // The folder is opened to all users so the peer running under uid 65534 can create its socket
  // there.
  ASSERT_EQ(::chmod(tmpl, 0777), 0);
  const fs::path socket = fs::path(tmpl) / "s";
  const std::string probe = fmtest::copy_for_other_users(FM_PROBE, tmpl);
  std::thread peer([&] {
    // Sanitizer options name files of the checkout, which the other account cannot read.
    fmtest::run({"env", "-u", "TSAN_OPTIONS", "-u", "LSAN_OPTIONS", "setpriv", "--reuid=65534", "--regid=65534",
                 "--clear-groups", probe, "serve", socket.string()});
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zeroed and the copy leaves the last byte alone, so sun_path stays terminated.
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto connection = fp::xpc::Connection::adopt(fd);
  // Confirms the peer really runs as the other uid before the source is asked to accept it.
  ASSERT_EQ(connection->peer_uid(), 65534u);

  auto ext = make();
  auto src = source(*ext);
  // The source refuses the connection by returning false.
  EXPECT_FALSE(src->listener(fp::xpc::Listener::anonymous(), connection));
  connection->invalidate();  // what the listener does with a refused connection; the probe then ends
  peer.join();
  EXPECT_FALSE(ext->configured());
  // A refused connection never counted as the application's, so ending it records no disconnect.
  EXPECT_TRUE(manager->disconnectReasons().empty());
  fs::remove_all(tmpl);
}

}  // namespace
