// The backend interface: what a backend inherits, pacing, root resolution and the prompts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/Connection.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"
#include "fmfs/stub_connection.h"
#include "support/test_support.h"

namespace fm {
namespace {

// A backend with a fixed tree of folders by id; it records every listing it is asked for.
class TreeBackend : public fmtest::StubConnection {
 public:
  // The stub is given "root", the folder id that the root-resolution tests below see listed first
  // and get back for "/".
  TreeBackend() : StubConnection("root") {}
  struct Call {
    std::string path, id;
  };
  // children maps each folder id to its listing, and listings records every (path, id) asked for,
  // so tests can check how many folders were walked and in what order.
  std::map<std::string, std::vector<RepoObject>> children;  // by folder id
  std::vector<Call> listings;

  void ensure_authorization() override { authorized = 1; }
  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& out) override {
    listings.push_back({path, id});
    auto it = children.find(id);
    // An unknown id answers 404, which root resolution treats as a failed step.
    if (it == children.end()) return ConnectionResult(404, "no folder " + id);
    out = it->second;
    return ConnectionResultSuccess();
  }
  // download always fails with zero bytes read; no test here downloads.
  ConnectionResult download(const std::string&, const std::string&, char*, int64_t, int64_t,
                            int64_t, int& bytes_read) override {
    bytes_read = 0;
    return ConnectionResultError();
  }
};

RepoObject folder(const std::string& name, const std::string& id) {
  RepoObject o;
  o.name = name;
  o.id = id;
  o.isdir = 1;
  return o;
}

TEST(Connection, DefaultsOfOptionalOperations) {
  TreeBackend b;
  std::string cursor = "c0", token = "t0";
  std::vector<RepoObject> out;
  // Optional operations the backend does not override fail and leave the cursor, the token and the
  // output untouched.
  EXPECT_EQ(b.searchBucket("/b", "q", cursor, out).kind, result_kind::failure);
  EXPECT_FALSE(b.is_listdirfull_supported());
  EXPECT_EQ(b.listdirfull(out, cursor).kind, result_kind::failure);
  EXPECT_FALSE(b.is_list_changes_supported());
  EXPECT_EQ(b.list_changes(out, token).kind, result_kind::failure);
  EXPECT_EQ(cursor, "c0");
  EXPECT_EQ(token, "t0");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(b.pathForID("x"), "");
  EXPECT_TRUE(b.can_rename_dir());
  EXPECT_TRUE(b.can_rename());
  EXPECT_EQ(b.cache_max_filesize(), 100000000);
  EXPECT_EQ(b.cache_max_size(), 100000000);
  // The default name checks accept names and return them unchanged, even with ':' and '?'.
  EXPECT_TRUE(b.valid_rename_name("a:b?"));
  EXPECT_EQ(b.valid_upload_name("a:b?"), "a:b?");
  EXPECT_EQ(b.valid_mkdir_name("a:b?"), "a:b?");

  EXPECT_EQ(b.preserves_mtime, 1);
  EXPECT_EQ(b.id_addressed, 0);
  EXPECT_EQ(b.authorized, 0);
  EXPECT_FALSE(b.root_id_set);
  EXPECT_EQ(b.sleep_ms, 0);
  EXPECT_EQ(b.sleep_baseline_ms, 0);

  // The default finish_setup only reports on standard error.
  testing::internal::CaptureStderr();
  b.finish_setup();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "finishing setup\n");

  EXPECT_EQ(b.get_clientPort(), nullptr);
  EXPECT_EQ(b.get_clientUIPort(), nullptr);
  int a = 0, c = 0;  // the ports are opaque here: any address will do, nothing is deleted
  // The no-op deleter keeps the shared pointers from freeing the stack ints, and the getters must
  // return exactly the pointers that were set.
  MessagePortRef port(reinterpret_cast<MessagePort*>(&a), [](MessagePort*) {});
  MessagePortRef ui_port(reinterpret_cast<MessagePort*>(&c), [](MessagePort*) {});
  b.setClientPort(port);
  b.setClientUIPort(ui_port);
  EXPECT_EQ(b.get_clientPort(), port);
  EXPECT_EQ(b.get_clientUIPort(), ui_port);
}

TEST(Connection, Pacing) {
  TreeBackend b;
  // back_off adds a random amount, so 200 rounds check that each level stays inside its 1000 ms
  // window: level 0 gives 1000..2000 and level 1 gives 2000..3000.
  for (int i = 0; i < 200; ++i) {
    b.back_off(0);
    EXPECT_GE(b.sleep_ms, 1000);
    EXPECT_LE(b.sleep_ms, 2000);
    b.back_off(1);
    EXPECT_GE(b.sleep_ms, 2000);
    EXPECT_LE(b.sleep_ms, 3000);
  }
  // From level 5 on, the result is a fixed 4000 with no jitter, and level 9 is held at the same
  // cap.
  b.back_off(5);
  EXPECT_EQ(b.sleep_ms, 4000);
  b.back_off(9);
  EXPECT_EQ(b.sleep_ms, 4000);

  std::vector<int32_t> baselines;
  // Each bump adds 50 ms up to a 2000 ms ceiling: after 39 bumps the baseline is 39 × 50 = 1950,
  // the 40th bump reaches 2000 and the 41st stays there.
  for (int i = 0; i < 41; ++i) {
    b.bump_sleep_baseline();
    baselines.push_back(b.sleep_baseline_ms);
  }
  EXPECT_EQ(baselines[0], 50);
  EXPECT_EQ(baselines[38], 1950);
  EXPECT_EQ(baselines[39], 2000);
  EXPECT_EQ(baselines[40], 2000);
  // From 1951 a bump would give 2001, but the value is clamped to 2000.
  b.sleep_baseline_ms = 1951;
  b.bump_sleep_baseline();
  EXPECT_EQ(b.sleep_baseline_ms, 2000);

  // With the baseline at 2000, reset_sleep leaves sleep_ms at 2000.
  b.reset_sleep();
  EXPECT_EQ(b.sleep_ms, 2000);
  b.sleep_ms = 0;
  b.sleep_for_rate();  // returns at once
}

TEST(Connection, SetRootIdPath) {
  TreeBackend path_addressed;
  // On a path-addressed backend, the exact path "/Shared Drives" maps to the fixed id "teamDrives"
  // and counts as set at once, with no listing.
  path_addressed.set_root_id_path("/Shared Drives");
  EXPECT_EQ(path_addressed.root_id, "teamDrives");
  EXPECT_TRUE(path_addressed.root_id_set);

  TreeBackend other_case;
  // On an id-addressed backend the lower-case path is only stored in root_path, and root_id stays
  // empty until do_set_root_id_path walks it.
  other_case.id_addressed = 1;
  other_case.set_root_id_path("/shared drives");
  EXPECT_EQ(other_case.root_id, "");
  EXPECT_EQ(other_case.root_path, "/shared drives");

  TreeBackend ignores;
  ignores.set_root_id_path("/a/B");
  EXPECT_EQ(ignores.root_path, "");  // path-addressed backends use their mount prefix instead
}

TEST(Connection, ResolvesRootPathOfIdAddressedBackend) {
  TreeBackend b;
  b.id_addressed = 1;
  b.children["root"] = {folder("x", "idx"), folder("A", "idA")};
  b.children["idA"] = {folder("b2", "id-b2"), folder("b", "idB")};
  b.children["idB"] = {folder("c", "idC")};
  // Resolution lists each parent starting from "root" and matches names without regard to case, so
  // "a" finds "A" and "B" finds "b"; "b2" is skipped because the whole name must match.
  b.set_root_id_path("/a/B");
  b.do_set_root_id_path();
  EXPECT_TRUE(b.root_id_set);
  EXPECT_EQ(b.root_id, "idB");
  // Only parents are listed, so two components cost two listings, and each listing's path spells
  // the names as the backend did ("/A").
  ASSERT_EQ(b.listings.size(), 2u);
  EXPECT_EQ(b.listings[0].path, "");
  EXPECT_EQ(b.listings[0].id, "root");
  EXPECT_EQ(b.listings[1].path, "/A");
  EXPECT_EQ(b.listings[1].id, "idA");
}

TEST(Connection, RootResolutionEdgeCases) {
  // Three levels: every listing names the full path of the folder it lists.
  TreeBackend deep;
  deep.id_addressed = 1;
  deep.children["root"] = {folder("a", "1")};
  deep.children["1"] = {folder("b", "2")};
  deep.children["2"] = {folder("c", "3")};
  deep.set_root_id_path("/a/b/c");
  deep.do_set_root_id_path();
  EXPECT_EQ(deep.root_id, "3");
  ASSERT_EQ(deep.listings.size(), 3u);
  EXPECT_EQ(deep.listings[2].path, "/a/b");

  // Both "/" and "" resolve to the starting id without listing anything.
  for (const char* path : {"/", ""}) {
    TreeBackend top;
    top.id_addressed = 1;
    top.set_root_id_path(path);
    top.do_set_root_id_path();
    EXPECT_EQ(top.root_id, "root") << path;
    EXPECT_TRUE(top.root_id_set);
    EXPECT_TRUE(top.listings.empty());
  }

  // A missing component, or a failed listing, leaves the root as it was.
  TreeBackend missing;
  missing.id_addressed = 1;
  missing.root_id = "start";
  missing.children["root"] = {folder("a", "1")};
  missing.set_root_id_path("/a/nothere");
  // Folder "1" has no entry in children, so its listing answers 404; root_id keeps "start" and
  // root_id_set stays false.
  missing.do_set_root_id_path();
  EXPECT_EQ(missing.root_id, "start");
  EXPECT_FALSE(missing.root_id_set);
}

TEST(Connection, Split) {
  using V = std::vector<std::string>;
  // Empty input gives no parts and a leading separator gives an empty first part. Doubled
  // separators give an empty middle part, and a trailing separator adds nothing, so "/" gives one
  // empty part.
  EXPECT_EQ(Connection::split("", '/'), V{});
  EXPECT_EQ(Connection::split("abc", '/'), V{"abc"});
  EXPECT_EQ(Connection::split("a//b", '/'), (V{"a", "", "b"}));
  EXPECT_EQ(Connection::split("/a", '/'), (V{"", "a"}));
  EXPECT_EQ(Connection::split("a/b/", '/'), (V{"a", "b"}));
  EXPECT_EQ(Connection::split("/", '/'), V{""});
}

// Records the prompt messages the application would receive, and answers some of them the way
// the application's promptReply does.
class PromptTest : public ::testing::Test {
 protected:
  // These are static because the callback is a plain function pointer with no context; the mutex
  // guards them because prompts can arrive from another thread, as in the stopped-drive test.
  static inline std::mutex mutex;
  static inline std::vector<std::string> messages;
  static inline std::map<std::string, std::string> replies;  // message suffix -> answer

  static void callback(const char* text, unsigned long length) {
    std::string message(text, static_cast<size_t>(length));
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
    for (const auto& [suffix, answer] : replies) {
      if (message.size() >= suffix.size() &&
          message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
        // The answer is queued under the text before the first ':', which is the drive id:
        // "DRIVE-C:FERRYMOUNT_GET_USERNAME" is answered under "DRIVE-C".
        prompt_answers::push(message.substr(0, message.find(':')), answer);
      }
    }
  }

  void SetUp() override {
    messages.clear();
    replies.clear();
    set_prompt_callback(&callback);
    // The fixture's channel replaces the global one for the length of the test, and TearDown puts
    // the previous one back.
    previous_ = nativity.exchange(&channel_);
  }
  void TearDown() override {
    nativity = previous_;
    set_prompt_callback(nullptr);
  }

  // Runs f with standard input reading the given text.
  template <typename F>
  void with_stdin(const std::string& text, F f) {
    fmtest::StdinFrom in(text);
    f();
  }

  Nativity channel_{"/mnt", "ENGINE-1", nullptr, ""};
  Nativity* previous_ = nullptr;
};

TEST_F(PromptTest, CommandLinePasswordComesFromStandardInput) {
  TreeBackend b;
  b.options = {{"id", "DRIVE-A"}, {"username", "bob"}, {"host", "example.net"}};
  // Only the first line of input is taken as the password, and the prompt message names the drive
  // id and the username.
  with_stdin("s3cret\nleftover\n", [&] { EXPECT_EQ(b.get_password(), "s3cret"); });
  EXPECT_EQ(b.options["password"], "s3cret");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "DRIVE-A:FERRYMOUNT_AUTH_PASSWORD:bob");

  // A closed standard input gives an empty password.
  with_stdin("", [&] { EXPECT_EQ(b.get_password(), ""); });
  EXPECT_EQ(b.options["password"], "");
}

TEST_F(PromptTest, OauthUserWithEmptyAnswerLeavesPasswordAlone) {
  TreeBackend b;
  b.options = {{"id", "DRIVE-B"}, {"username", "oauth"}, {"password", "kept"}};
  // For the oauth username, an empty answer returns empty and leaves both stored options as they
  // were; the message asks for a username rather than a password.
  with_stdin("\n", [&] { EXPECT_EQ(b.get_password(), ""); });
  EXPECT_EQ(b.options["password"], "kept");
  EXPECT_EQ(b.options["username"], "oauth");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "DRIVE-B:FERRYMOUNT_GET_USERNAME");
}

TEST_F(PromptTest, InsideTheApplicationAnswersComeFromTheDrivesQueue) {
  TreeBackend b;
  b.options = {{"id", "DRIVE-C"}, {"username", "oauth"}, {"boldsync", "true"}};
  replies = {{":FERRYMOUNT_GET_USERNAME", "carol"}, {":FERRYMOUNT_GET_SERVER", "no-such-host.test"}};
  // Standard input is never read inside the application: give it something that would show.
  with_stdin("from-stdin\nfrom-stdin\n", [&] { b.get_password(); });
  // Both values come from the queued replies, and the second message asks for the server.
  EXPECT_EQ(b.options["username"], "carol");
  EXPECT_EQ(b.options["host"], "no-such-host.test");
  EXPECT_EQ(b.options["password"], "");  // no keychain item for that host
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "DRIVE-C:FERRYMOUNT_GET_SERVER");
}

TEST_F(PromptTest, CancelledQuestionAndStoppedDriveEndTheWait) {
  TreeBackend b;
  b.options = {{"id", "DRIVE-D"}, {"boldsync", "true"}, {"host", "old"}};
  replies = {{":FERRYMOUNT_OAUTH", ""}};  // the user cancels the question
  // The empty reply counts as a cancel: do_oauth returns empty and clears host.
  EXPECT_EQ(b.do_oauth(), "");
  EXPECT_EQ(b.options["host"], "");

  // A drive that stops ends a wait in progress, and later questions do not wait at all.
  replies.clear();
  std::string answer = "unset";
  // With no reply queued, the asker blocks until close. If close comes first, the question does
  // not wait at all, so either order ends with an empty answer.
  std::thread asker([&] { answer = b.get_proxy_credentials(); });
  prompt_answers::close("DRIVE-D");
  asker.join();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(b.do_oauth(), "");

  // Started again, it takes answers, and none left from before.
  prompt_answers::push("DRIVE-D", "stale");
  // "stale", pushed before open, is dropped, so only "fresh" is returned.
  prompt_answers::open("DRIVE-D");
  prompt_answers::push("DRIVE-D", "fresh");
  EXPECT_EQ(b.do_oauth(), "fresh");
}

TEST_F(PromptTest, SecretsReachTheCallbackButNotStandardOutput) {
  TreeBackend b;
  b.options = {{"id", "DRIVE-E"}};
  testing::internal::CaptureStdout();
  b.update_access_token("ya29.token-value");
  b.update_endpoint("https://api.example.net/v1");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "DRIVE-E:FERRYMOUNT_UPDATE_ACCESS_TOKEN:ya29.token-value");
  EXPECT_EQ(messages[1], "DRIVE-E:FERRYMOUNT_UPDATE_API_ENDPOINT:https://api.example.net/v1");
  // The token value must not appear on standard output, though its message key does; the endpoint
  // is printed whole.
  EXPECT_EQ(out.find("ya29"), std::string::npos) << out;
  EXPECT_NE(out.find("DRIVE-E:FERRYMOUNT_UPDATE_ACCESS_TOKEN:"), std::string::npos);
  EXPECT_NE(out.find("DRIVE-E:FERRYMOUNT_UPDATE_API_ENDPOINT:https://api.example.net/v1"),
            std::string::npos);
}

TEST_F(PromptTest, TellUiPrefixesTheKeyOnce) {
  // The key is prefixed only when the message does not already start with "K:". A "K:" later in
  // the text, as in the status message, still gets the prefix.
  channel_.tell_ui("K", "FERRYMOUNT_INACTIVE");
  channel_.tell_ui("K", "K:FERRYMOUNT_ACTIVE");
  channel_.tell_ui("K", "FERRYMOUNT_STATUS:K:x");
  EXPECT_EQ(messages, (std::vector<std::string>{"K:FERRYMOUNT_INACTIVE", "K:FERRYMOUNT_ACTIVE",
                                                "K:FERRYMOUNT_STATUS:K:x"}));

  // Without a prompt channel nothing is sent and the sender goes on.
  nativity = nullptr;
  TreeBackend b;
  b.options = {{"id", "DRIVE-F"}};
  // With nativity null, update_endpoint returns and nothing reaches the callback, so the count
  // stays at 3.
  b.update_endpoint("https://x");
  EXPECT_EQ(messages.size(), 3u);
}

}  // namespace
}  // namespace fm
