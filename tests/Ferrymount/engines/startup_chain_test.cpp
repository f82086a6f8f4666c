// The File Provider start-up chain against a host of the test's own whose every step can be made
// to fail, on a clock the test moves: retries a second apart, giving up at two minutes, the
// registration every fifth attempt, a new chain replacing a pending retry, and what the extension
// is handed (over a real service connection). Also the links to the extension's logs.
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "Ferrymount/App/FileProviderStartup.h"
#include "FerrymountFileProvider/FerrymountService.h"
#include "support/test_support.h"
#include "ui_harness.h"

using namespace ferrymount;
using namespace std::chrono_literals;
namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using fmtest::ui::settle;
using nlohmann::json;

namespace {

// A host whose answers the test sets; records what the chain asked, in order.
struct FakeHost : app::FileProviderPlatform {
  // Each flag or status picks the host's answer to one step; the defaults let every step succeed,
  // and with `manager` false the chain only registers (the last test expects `calls` to be exactly
  // {"register"}).
  bool manager = true;
  // A set error is passed to the completion of addDomain, reconnectDomain or signalErrorResolved;
  // nullopt means that step succeeded.
  std::optional<Error> addError, reconnectError, signalError;
  bool rootKnown = true;
  bool servicesKnown = true;
  bool serviceOffered = true;
  int registerStatus = 0;
  // Step names in the order the chain asked for them; the tests compare whole sequences and count
  // entries, so each step records exactly one name.
  std::vector<std::string> calls;
  // What the extension's end of each connection received.
  std::mutex m;
  // One entry per call the extension received: that call's first argument as a list of strings.
  std::vector<std::vector<std::string>> configured;
  // Held so each extension end stays open until the destructor invalidates it.
  std::vector<std::shared_ptr<fp::xpc::Connection>> extensionEnds;

  // The text becomes the reason the chain logs after the colon, e.g. "no host" in "Retrying File
  // Provider startup (waiting for domain reconnect): no host".
  static Error failure(const std::string& text) { return Error::file_provider(fp::fp_error::server_unreachable, text); }

  bool hasManager() override { return manager; }
  // Completions run at once, on the caller's thread, so the step's outcome is known before the
  // call returns.
  void addDomain(Completion done) override {
    calls.push_back("add");
    done(addError);
  }
  void reconnectDomain(Completion done) override {
    calls.push_back("reconnect");
    done(reconnectError);
  }
  void rootURL(std::function<void(std::optional<fs::path>, std::optional<Error>)> done) override {
    calls.push_back("root");
    // "/domain" is a placeholder path: the fake services() ignores the path it is given.
    if (rootKnown) return done(fs::path("/domain"), std::nullopt);
    done(std::nullopt, failure("no root yet"));
  }
  void services(const fs::path&, std::function<void(std::optional<Services>, std::optional<Error>)> done) override {
    calls.push_back("services");
    if (!servicesKnown) return done(std::nullopt, failure("no services yet"));
    Services found;
    // A connected Unix socket pair stands in for the service: ends[1] is the extension's side,
    // exporting the service interface, and ends[0] is handed to the chain under
    // ferrymountServiceName. Without an offer the map is empty, which the chain answers with the
    // "waiting for File Provider XPC service" retry.
    if (serviceOffered) {
      int ends[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      auto extension = fp::xpc::Connection::adopt(ends[1]);
      extension->set_exported_interface(ferrymountServiceInterface());
      // The method name is ignored; every incoming call counts as one configuration.
      extension->set_exported_object([this](const std::string&, const json& args) {
        std::lock_guard lock(m);
        configured.push_back(args.at(0).get<std::vector<std::string>>());
      });
      extension->set_remote_object_interface(ferrymountHostServiceInterface());
      extension->resume();
      extensionEnds.push_back(extension);
      found[ferrymountServiceName] = std::make_shared<fp::Service>(ferrymountServiceName, ends[0]);
    }
    done(std::move(found), std::nullopt);
  }
  void signalErrorResolved(const Error& error, Completion done) override {
    calls.push_back("resolved " + std::to_string(error.code));
    done(signalError);
  }
  void signalEnumerator(const fp::ItemIdentifier& container, Completion done) override {
    calls.push_back("signal " + container.raw_value());
    done(std::nullopt);
  }
  int registerApplication() override {
    calls.push_back("register");
    return registerStatus;
  }
  std::string applicationPath() override { return "/opt/ferrymount"; }

  // Counts exact matches only, so "signal X" must be spelled in full.
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
  std::vector<std::vector<std::string>> received() {
    std::lock_guard lock(m);
    return configured;
  }
  // Closing each extension end here shuts its connection while the host's members still exist.
  ~FakeHost() override {
    for (auto& c : extensionEnds) c->invalidate();
  }
};

class StartupChainTest : public ::testing::Test {
 protected:
  fmtest::ui::ManualClock clock;
  FakeHost host;
  std::vector<std::string> drives;
  // Declared after `clock` and `host`, so it is built after them and destroyed before them. The
  // lambda reads `drives` on each call, so a test may change the list between updateExtension()
  // calls.
  app::FileProviderStartup chain{clock, host, [this] { return drives; }};
  // Taken at construction so logged() sees only this test's lines; tests reset it to open a new
  // window.
  size_t logStart = fmtest::ui::logLines().size();

  // Log lines since the test began that hold `text`.
  std::vector<std::string> logged(const std::string& text) {
    std::vector<std::string> found;
    const auto lines = fmtest::ui::logLines();
    for (size_t i = logStart; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) found.push_back(lines[i]);
    }
    return found;
  }
  // Lets the chain's hops to the main thread run.
  static void drain() { settle([] { return false; }, 30); }
  // Moves the clock second by second up to `t`, letting each attempt run.
  void runUntil(std::chrono::milliseconds t) {
    // The attempt already started runs first; then each whole second past the current time fires
    // one more. From 0 with t = 2000 ms: the clock moves to 1000 and 2000, two attempts after the
    // first.
    drain();
    for (auto now = clock.sinceLaunch() + 1000ms; now <= t; now += 1000ms) {
      clock.advanceTo(now);
      drain();
    }
  }
};

TEST_F(StartupChainTest, HandsTheExtensionTheDriveListThenReconnectsAndSignals) {
  // Run once with no drives and once with three, the list sent as it stands each time.
  for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{"Work|6A1E3B52-1111-4C2D-8E9F-0A1B2C3D4E5F",
                                                                                 "A|B|0B7C9D21-2222-4E3F-9A8B-1C2D3E4F5A6B",
                                                                                 "|7C1D2E3F-3333-4A5B-8C9D-0E1F2A3B4C5D"}}) {
    SCOPED_TRACE(list.size());
    host.calls.clear();
    drives = list;
    const int before = static_cast<int>(host.received().size());
    chain.updateExtension();
    ASSERT_TRUE(settle([&] { return static_cast<int>(host.received().size()) > before; }));
    // The working-set signal is the last step; waiting for it lets `calls` hold the full sequence.
    settle([&] { return host.count("signal NSFileProviderWorkingSetContainerItemIdentifier") == 1; });
    EXPECT_EQ(host.received().back(), list) << "sent as they are, names with \"|\" and empty names too";
    EXPECT_EQ(host.calls, (std::vector<std::string>{"register", "add", "reconnect", "root", "services", "reconnect",
                                                   "resolved -1004", "signal NSFileProviderRootContainerItemIdentifier",
                                                   "signal NSFileProviderWorkingSetContainerItemIdentifier"}));
    EXPECT_FALSE(chain.retryPending());
  }
}

TEST_F(StartupChainTest, AFailedAddIsOnlyNotedAndAFailedSignalStopsTheLaterOnes) {
  // An add failure is logged and skipped, while a failed signalErrorResolved ends the chain before
  // the container signals, without scheduling a retry.
  host.addError = FakeHost::failure("already there");
  host.signalError = FakeHost::failure("not now");
  chain.updateExtension();
  ASSERT_TRUE(settle([&] { return host.received().size() == 1; }));
  drain();
  EXPECT_EQ(logged("Continuing File Provider startup after addDomain warning: already there").size(), 1u);
  EXPECT_EQ(logged("Error waiting for File Provider connection: not now").size(), 1u);
  EXPECT_EQ(host.count("signal NSFileProviderRootContainerItemIdentifier"), 0);
  EXPECT_TRUE(logged("Retrying").empty());
}

TEST_F(StartupChainTest, EachFailingStepRetriesWithItsReasonUntilTheHostAnswers) {
  struct Case {
    std::function<void(FakeHost&, bool)> fail;  // (host, failing?)
    std::string line;
  };
  const std::vector<Case> cases{
      {[](FakeHost& h, bool f) { h.reconnectError = f ? std::optional(FakeHost::failure("no host")) : std::nullopt; },
       "Retrying File Provider startup (waiting for domain reconnect): no host"},
      {[](FakeHost& h, bool f) { h.rootKnown = !f; }, "Retrying File Provider startup (waiting for root container URL): no root yet"},
      {[](FakeHost& h, bool f) { h.servicesKnown = !f; },
       "Retrying File Provider startup (waiting for File Provider services): no services yet"},
      {[](FakeHost& h, bool f) { h.serviceOffered = !f; },
       "Retrying File Provider startup (waiting for File Provider XPC service)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logStart = fmtest::ui::logLines().size();
    const size_t configuredBefore = host.received().size();
    c.fail(host, true);
    chain.updateExtension();
    // The attempt started here plus two clock steps: three failures, hence three log lines and a
    // retry still pending.
    runUntil(clock.sinceLaunch() + 2000ms);  // attempts 0, 1, 2 fail
    EXPECT_EQ(logged(c.line).size(), 3u);
    EXPECT_TRUE(chain.retryPending());
    c.fail(host, false);
    // With the step restored, the retry due one second later succeeds and configures the extension
    // exactly once.
    runUntil(clock.sinceLaunch() + 1000ms);
    EXPECT_TRUE(settle([&] { return host.received().size() == configuredBefore + 1; }));
    EXPECT_FALSE(chain.retryPending());
    runUntil(clock.sinceLaunch() + 3000ms);
    EXPECT_EQ(host.received().size(), configuredBefore + 1) << "nothing runs once configured";
  }
}

TEST_F(StartupChainTest, GivesUpAtTwoMinutesAndRegistersAgainEveryFifthAttempt) {
  // Every attempt fails at reconnect; one runs each second from 0 to 120 s. Attempts 0 to 119 each
  // log a retry (120 lines), and the one at 120 s logs the failure instead.
  host.reconnectError = FakeHost::failure("no host");
  // Begun at 0: the attempt at exactly 120 s gives up.
  chain.updateExtension();
  runUntil(125'000ms);
  EXPECT_EQ(logged("Retrying File Provider startup (waiting for domain reconnect): no host").size(), 120u);
  const auto gaveUp = logged("File Provider startup failed after");
  ASSERT_EQ(gaveUp.size(), 1u);
  EXPECT_NE(gaveUp[0].find("File Provider startup failed after 120 retries over 120s (waiting for domain reconnect): "
                           "no host"),
            std::string::npos)
      << gaveUp[0];
  EXPECT_FALSE(chain.retryPending());
  EXPECT_EQ(host.count("register"), 25) << "attempts 0, 5, ..., 120";

  // The boundary itself: a failure 119.9 s after the start tries again, one at 120.0 s does not.
  logStart = fmtest::ui::logLines().size();
  clock.advanceTo(300'000ms);
  // The first argument is the chain's start: 300000 − 119900 = 180100 ms, so 119.9 s have passed,
  // under the limit, and a retry is scheduled.
  chain.scheduleFileProviderStartupRetry(300'000ms - 119'900ms, 7, "waiting for File Provider proxy", std::nullopt);
  EXPECT_TRUE(chain.retryPending());
  EXPECT_EQ(logged("Retrying File Provider startup (waiting for File Provider proxy)\"").size(), 1u);
  chain.updateExtension();  // a new chain: the retry is cancelled
  drain();
  // Now exactly 120 s have passed, so the chain gives up at once, and the message carries the
  // given count of 7.
  chain.scheduleFileProviderStartupRetry(300'000ms - 120'000ms, 7, "waiting for File Provider proxy", std::nullopt);
  const auto last = logged("failed after");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("failed after 7 retries over 120s (waiting for File Provider proxy)\""), std::string::npos);
}

TEST_F(StartupChainTest, ANewChainReplacesAPendingRetryAndWithoutAManagerNothingHappens) {
  host.reconnectError = FakeHost::failure("no host");
  chain.updateExtension();
  drain();
  ASSERT_TRUE(chain.retryPending());
  clock.advanceTo(500ms);
  host.reconnectError.reset();
  // Two chains, two adds; the first chain's retry never adds a third call by 3 s.
  chain.updateExtension();  // counts from 0 again, and the retry due at 1 s never runs
  ASSERT_TRUE(settle([&] { return host.received().size() == 1; }));
  EXPECT_FALSE(chain.retryPending());
  runUntil(3000ms);
  EXPECT_EQ(host.count("add"), 2);

  host.calls.clear();
  host.manager = false;
  logStart = fmtest::ui::logLines().size();
  chain.updateExtension();
  // Without a manager nothing past registration runs, not even a retry or a log line naming File
  // Provider.
  runUntil(6000ms);
  EXPECT_EQ(host.calls, std::vector<std::string>{"register"});
  EXPECT_TRUE(logged("File Provider").empty());

  // A failed registration is a warning, and the chain goes on.
  host.manager = true;
  // Any nonzero status is only logged, with the application path, and the chain still configures
  // the extension.
  host.registerStatus = -10810;
  chain.updateExtension();
  ASSERT_TRUE(settle([&] { return host.received().size() == 2; }));
  EXPECT_EQ(logged("LaunchServices failed to register Ferrymount app /opt/ferrymount: -10810").size(), 1u);
}

TEST(ExtensionLogLinks, EachLogIsLinkedOnceAndNothingInTheWayIsReplaced) {
  fmtest::TempDir dir{"links"};
  const fs::path logs = dir / "Logs", extension = dir / "Extension";
  fs::create_directories(logs);
  fs::create_directories(extension);
  fmtest::write_file(extension / "a.log", "a");
  fmtest::write_file(extension / "b.log", "b");
  // This link already uses b.log's name and points nowhere; linking must leave it as it is.
  fs::create_symlink(dir / "gone.log", logs / "b.log");  // dangling, under b.log's name

  app::FileProviderStartup::symlinkFileProviderLogs(logs, extension);
  EXPECT_EQ(fs::read_symlink(logs / "a.log"), extension / "a.log");
  EXPECT_EQ(fs::read_symlink(logs / "b.log"), dir / "gone.log") << "never replaced";

  fmtest::write_file(extension / "c.log", "c");
  // A second run links only the new c.log; a.log keeps its link and the folder holds three
  // entries.
  app::FileProviderStartup::symlinkFileProviderLogs(logs, extension);
  EXPECT_EQ(fmtest::read_file(logs / "c.log"), "c");
  EXPECT_EQ(fmtest::read_file(logs / "a.log"), "a");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(logs)) ++entries;
  EXPECT_EQ(entries, 3);

  // A folder that cannot be listed: nothing is linked.
  app::FileProviderStartup::symlinkFileProviderLogs(logs, dir / "missing");
  EXPECT_EQ(fmtest::read_file(logs / "c.log"), "c");
}

}  // namespace
