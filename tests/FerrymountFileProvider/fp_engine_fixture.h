// The service host in harness mode (no mount) with the real extension plug-in, the application's
// side that hands the extension its drives, and the drive engines the extension talks to: the
// real engine (the fmfs program) serving an S3 drive on s3rver, or a scripted engine in this
// process for replies a real one cannot be made to give.
//
// Tests call the extension's operations through the host's DomainHost, with item identifiers
// built as the item type builds them ("<drive>|<engine item id>", a drive's top folder "<drive>|0").
#pragma once

#include <condition_variable>
#include <map>

#include "fp_mount_fixture.h"
#include "platform/dispatch.h"

namespace fptest {

using namespace std::chrono_literals;

inline constexpr char kPortPrefix[] = "QX27TR51LB.com.ferrymount.";
inline constexpr auto kAnswerLimit = 60s;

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

// The host with the plug-in and one registered domain (FpMountFixture in harness mode); configure()
// hands the extension its drives.
class HarnessFixture : public FpMountFixture {
 protected:
  // Before the members of derived fixtures, which may open ports of their own.
  HarnessFixture() { useOwnFolders(); }

  void SetUp() override {
    fs::remove(connectionList());
    operationTimeout = std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit);
    startHost(Mode::harness);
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
// the aws command line, independently of the engine. The engine starts when the test says so.
class RealEngineFixture : public HarnessFixture {
 protected:
  std::string engineId, driveName;
  Drive* drive = nullptr;

  void SetUp() override {
    HarnessFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The drive's name holds a space, as users' drive names often do.
    drive = &addS3Drive("Work " + newEngineId().substr(0, 8), std::nullopt, false);
    engineId = drive->id;
    driveName = drive->name;
  }

  void startEngine() { FpMountFixture::startEngine(*drive); }
  void stopEngine(int signal) { FpMountFixture::stopEngine(*drive, signal); }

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
