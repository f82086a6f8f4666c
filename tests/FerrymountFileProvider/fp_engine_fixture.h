// The service host in harness mode (no mount) with the real extension plug-in, the application's
// side that hands the extension its drives, and the drive engines the extension talks to: the
// real engine (the fmfs program) serving an S3 drive on s3rver, or a scripted engine in this
// process for replies a real one cannot be made to give.
//
// Tests call the extension's operations through the host's DomainHost, with item identifiers
// built as the item type builds them ("<drive>|<engine item id>", a drive's top folder "<drive>|0").
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/fileprovider/host.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/message_port.h"
#include "support/test_support.h"

extern char** environ;

namespace fptest {

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline const fp::Domain kDomain{"com.ferrymount.Ferrymount.FileProvider", ""};
inline constexpr char kServiceName[] = "com.ferryMount.FerrymountFileProviderService";
inline constexpr char kPortPrefix[] = "QX27TR51LB.com.ferrymount.";
inline constexpr auto kAnswerLimit = 60s;

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A fresh engine id: upper-case UUID text, as drives have.
inline std::string newEngineId() {
  static std::mutex m;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(m);
  char text[40];
  const auto a = random(), b = random();
  std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8%03X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(b >> 52), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

inline std::string itemId(const std::string& drive, const std::string& engineId) { return drive + "|" + engineId; }

// The first answer of an operation, waited for with a generous limit.
template <typename T>
class Answer {
 public:
  void set(T value) {
    std::lock_guard lock(m_);
    ++calls_;
    if (value_) return;
    value_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds limit = kAnswerLimit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  int calls_ = 0;
};

struct FetchAnswer {
  std::optional<fs::path> url;
  std::optional<fp::BasicItem> item;
  std::optional<fp::Error> error;
};
struct ChangeAnswer {
  std::optional<fp::BasicItem> item;
  std::optional<fp::Error> error;
};

inline std::optional<fp::BasicItem> snapshot(const fp::ItemPtr& item) {
  if (!item) return std::nullopt;
  return fp::BasicItem::snapshot(*item);
}

// The host with the plug-in, one registered domain and the application connected to its service.
class HarnessFixture : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"fpengine"};
  std::shared_ptr<fp::Host> host;
  std::shared_ptr<fp::DomainHost> domain;
  std::shared_ptr<fp::xpc::Connection> app;

  void SetUp() override {
    fs::remove(connectionList());
    fp::HostOptions o;
    o.plugin = FM_EXTENSION_PLUGIN;
    o.state_file = dir / "state" / "domains.json";
    o.operation_timeout = kAnswerLimit;
    o.mount_point = [m = dir / "Ferrymount"](const fp::Domain&) { return m; };
    host = fp::Host::create(o);
    host->start();
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::add(kDomain, [&](std::optional<fp::Error> e) { added.set_value(e); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    domain = host->domain(kDomain.identifier);
    ASSERT_TRUE(domain);

    fp::Error error;
    auto services = fp::Manager::services(dir / "Ferrymount", &error);
    ASSERT_TRUE(services.count(kServiceName)) << error.text();
    app = services.at(kServiceName)->connection();
    app->set_exported_interface(fp::xpc::Interface("FerrymountHostServiceV1").method("hello", {}));
    app->set_exported_object([](const std::string&, const json&) {});
    app->set_remote_object_interface(
        fp::xpc::Interface("FerrymountServiceV1").method("configureWithConnections:", {fp::xpc::ArgType::string_array}));
    app->resume();
  }

  void TearDown() override {
    if (app) app->invalidate();
    if (host) host->stop();
    fp::install_manager_backend(nullptr);
  }

  static fs::path connectionList() { return fm::folders::extension_container() / "connections.plist"; }

  // Hands the extension its drives ("<name>|<engine id>") and waits until it has them.
  void configure(const std::vector<std::string>& connections) {
    ASSERT_TRUE(app->call("configureWithConnections:", json::array({connections})));
    const std::string last = connections.empty() ? "<array/>" : connections.back();
    ASSERT_TRUE(eventually([&] { return fmtest::read_file(connectionList()).find(last) != std::string::npos; }));
  }

  fp::ReplicatedExtension& extension() { return *domain->extension(); }
  fs::path temporaryFolder() { return domain->temporary_directory(); }

  // Each operation hands its progress to `started` as soon as the extension returns it.
  using Started = std::function<void(fp::ProgressPtr)>;

  FetchAnswer fetch(const std::string& id, const Started& started = {}) {
    auto answer = std::make_shared<Answer<FetchAnswer>>();
    auto p = extension().fetch_contents(fp::ItemIdentifier(id), std::nullopt, {},
                                        [answer](std::optional<fs::path> url, fp::ItemPtr item,
                                                 std::optional<fp::Error> error) {
                                          answer->set({std::move(url), snapshot(item), std::move(error)});
                                        });
    if (started) started(p);
    auto got = answer->wait();
    EXPECT_TRUE(got) << "no answer to the fetch of " << id;
    return got.value_or(FetchAnswer{std::nullopt, std::nullopt, fp::Error::posix(ETIMEDOUT)});
  }

  // A template as the host makes one for a new file (with contents) or folder (without).
  static fp::BasicItem newItem(const std::string& parent, const std::string& name, bool folder = false,
                               std::optional<fp::Date> modified = std::chrono::system_clock::now()) {
    fp::BasicItem t;
    t.identifier = fp::ItemIdentifier("ferrymount.pending.1");
    t.parent = fp::ItemIdentifier(parent);
    t.name = name;
    t.type = folder ? fp::content_type::folder : fp::content_type::content;
    t.modified = modified;
    t.created = modified;
    return t;
  }

  ChangeAnswer create(const fp::BasicItem& templ, std::optional<fs::path> contents,
                      std::shared_ptr<Answer<ChangeAnswer>> answer = nullptr, const Started& started = {}) {
    if (!answer) answer = std::make_shared<Answer<ChangeAnswer>>();
    auto p = extension().create_item(std::make_shared<fp::BasicItem>(templ), 0, std::move(contents), {}, {},
                                     [answer](fp::ItemPtr item, fp::ItemFields, bool, std::optional<fp::Error> e) {
                                       answer->set({snapshot(item), std::move(e)});
                                     });
    if (started) started(p);
    auto got = answer->wait();
    EXPECT_TRUE(got) << "no answer to the creation of " << templ.name;
    return got.value_or(ChangeAnswer{std::nullopt, fp::Error::posix(ETIMEDOUT)});
  }

  ChangeAnswer modify(const fp::BasicItem& item, fp::ItemFields fields, std::optional<fs::path> contents = {},
                      const Started& started = {}) {
    auto answer = std::make_shared<Answer<ChangeAnswer>>();
    auto p = extension().modify_item(std::make_shared<fp::BasicItem>(item), item.version, fields, std::move(contents),
                                     {}, {}, [answer](fp::ItemPtr changed, fp::ItemFields, bool, std::optional<fp::Error> e) {
                                       answer->set({snapshot(changed), std::move(e)});
                                     });
    if (started) started(p);
    auto got = answer->wait();
    EXPECT_TRUE(got) << "no answer to the change of " << item.name;
    return got.value_or(ChangeAnswer{std::nullopt, fp::Error::posix(ETIMEDOUT)});
  }

  std::optional<fp::Error> remove(const std::string& id) {
    auto answer = std::make_shared<Answer<std::optional<fp::Error>>>();
    extension().delete_item(fp::ItemIdentifier(id), {}, fp::DeleteItemOptions{true}, {},
                            [answer](std::optional<fp::Error> e) { answer->set(std::move(e)); });
    auto got = answer->wait();
    EXPECT_TRUE(got) << "no answer to the deletion of " << id;
    return got.value_or(fp::Error::posix(ETIMEDOUT));
  }
};

// A drive engine in this process: serves the drive's server port, records every request and
// answers it as the test's script says, on the drive's "fmclient" reply port.
class ScriptedEngine {
 public:
  // Called with each request; `reply` sends one reply under the request's message id.
  using Script = std::function<void(const json& request, const std::function<void(const std::string&)>& reply)>;

  explicit ScriptedEngine(std::string engineId) : engineId_(std::move(engineId)) {
    std::string error;
    server_ = fm::MessagePort::create_local(
        std::string(kPortPrefix) + "fmserver." + engineId_,
        [this](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
          serve(msgid, json::parse(data, nullptr, false));
          return std::nullopt;
        },
        &error);
    EXPECT_TRUE(server_) << error;
    if (server_) server_->set_dispatch_queue(fm::DispatchQueue::serial("scripted-engine"));
  }
  ~ScriptedEngine() {
    if (server_) server_->invalidate();
  }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  void setScript(Script script) {
    std::lock_guard lock(m_);
    script_ = std::move(script);
  }
  std::vector<json> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  const std::string& engineId() const { return engineId_; }

 private:
  void serve(std::int32_t msgid, json request) {
    Script script;
    {
      std::lock_guard lock(m_);
      requests_.push_back(request);
      script = script_;
    }
    if (!script) return;
    auto reply = [this, msgid](const std::string& text) {
      std::shared_ptr<fm::MessagePort> port;
      {
        std::lock_guard lock(m_);
        if (!client_ || !client_->is_valid()) {
          client_ = fm::MessagePort::create_remote(std::string(kPortPrefix) + "fmclient." + engineId_);
        }
        port = client_;
      }
      if (port) port->send(msgid, text, 1s, 0s);
    };
    script(request, reply);
  }

  std::string engineId_;
  std::shared_ptr<fm::MessagePort> server_;
  std::mutex m_;
  Script script_;
  std::vector<json> requests_;
  std::shared_ptr<fm::MessagePort> client_;
};

// The real engine serving an S3 drive whose bucket lives on s3rver; the bucket is looked at with
// the aws command line, independently of the engine.
class RealEngineFixture : public HarnessFixture {
 protected:
  static constexpr char kKey[] = "S3RVER";  // s3rver's fixed credentials
  std::string bucket, engineId, driveName;
  pid_t pid = -1;

  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "the drive's secret lives in the test keyring";
    HarnessFixture::SetUp();
    if (HasFatalFailure()) return;
    bucket = "fp-" + lower(newEngineId().substr(0, 8));
    ASSERT_EQ(aws({"s3api", "create-bucket", "--bucket", bucket}).status, 0);
    engineId = newEngineId();
    driveName = "Work " + bucket;
    const std::string host = "http://localhost:" + std::to_string(fmtest::peer_port("s3rver"));
    ASSERT_EQ(fm::keychain::store(host, kKey, kKey), fm::keychain::Status::ok);
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    fmtest::write_file(fm::folders::application_support() / "favorites.json",
                       json::array({{{"name", driveName}, {"id", driveName}, {"stable_id", engineId}, {"type", "s3"},
                                     {"host", host}, {"username", kKey}, {"remotePath", bucket}, {"enabled", true}}})
                           .dump());
  }

  void TearDown() override {
    stopEngine(SIGTERM);
    HarnessFixture::TearDown();
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  fmtest::RunResult aws(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", std::string("AWS_ACCESS_KEY_ID=") + kKey,
                                     std::string("AWS_SECRET_ACCESS_KEY=") + kKey, "AWS_DEFAULT_REGION=us-east-1",
                                     "aws", "--endpoint-url", fmtest::peer_url("s3rver")};
    argv.insert(argv.end(), args.begin(), args.end());
    return fmtest::run(argv);
  }
  void putObject(const std::string& key, const std::string& bytes) {
    const fs::path body = dir / "body";
    fmtest::write_file(body, bytes);
    ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", key, "--body", body.string()}).status, 0) << key;
  }
  // The object's bytes, or none when the service has no such object.
  std::optional<std::string> object(const std::string& key) {
    const fs::path out = dir / "object";
    fs::remove(out);
    if (aws({"s3api", "get-object", "--bucket", bucket, "--key", key, out.string()}).status != 0) return std::nullopt;
    return fmtest::read_file(out);
  }
  // Every key of the bucket, in the service's order.
  std::vector<std::string> keys() {
    const auto listed = aws({"s3api", "list-objects-v2", "--bucket", bucket, "--output", "json"});
    EXPECT_EQ(listed.status, 0);
    std::vector<std::string> found;
    const json answer = json::parse(listed.out.empty() ? "{}" : listed.out, nullptr, false);
    if (answer.is_object() && answer.contains("Contents")) {
      for (const auto& o : answer["Contents"]) found.push_back(o["Key"]);
    }
    return found;
  }

  bool serving() { return fm::MessagePort::create_remote(std::string(kPortPrefix) + "fmserver." + engineId) != nullptr; }

  void startEngine() {
    std::vector<std::string> args = {std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs", "--mount", driveName,
                                     "--boldsync", "--foreground"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir / "engine.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return serving(); }, 30s)) << fmtest::read_file(dir / "engine.out");
  }

  void stopEngine(int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }

  // A folder's listing as the engine answers it (engine item JSON), asked on the extension's reply
  // port before the extension has made that port its own: tests learn the engine ids of objects
  // that the service got by other means.
  json listFolder(const std::string& folderId = "0") {
    auto answer = std::make_shared<Answer<std::string>>();
    auto reply = fm::MessagePort::create_local(std::string(kPortPrefix) + "fmclient." + engineId,
                                               [answer](std::int32_t, std::string_view data) -> std::optional<std::string> {
                                                 answer->set(std::string(data));
                                                 return std::nullopt;
                                               });
    EXPECT_TRUE(reply) << "the extension has this engine's reply port already";
    if (!reply) return json();
    reply->set_dispatch_queue(fm::DispatchQueue::global());
    auto server = fm::MessagePort::create_remote(std::string(kPortPrefix) + "fmserver." + engineId);
    EXPECT_TRUE(server);
    if (server) {
      server->send(1, json({{"command", "enumerateItemsJSON"}, {"identifier", folderId}, {"from", ""}}).dump(), 3s, 0s);
    }
    const auto text = answer->wait(30s);
    reply->invalidate();
    return json::parse(text.value_or(""), nullptr, false);
  }
  // The engine item id of the listed entry with that name.
  static std::string idNamed(const json& listing, const std::string& name) {
    if (listing.is_array()) {
      for (const auto& entry : listing) {
        if (entry.value("name", "") == name) return entry.value("itemID", "");
      }
    }
    ADD_FAILURE() << name << " is not in " << listing.dump();
    return "";
  }
};

}  // namespace fptest
