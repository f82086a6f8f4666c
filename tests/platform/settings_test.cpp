// Service addresses, CA bundle and OAuth clients: defaults, overrides, and bad settings files.
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
namespace settings = fm::settings;

namespace {

// Each test gets its own config folder and no override from the environment.
class Settings : public ::testing::Test {
 protected:
  // SetUp unsets, through env_, the variable for the config folder, the variable for the named
  // file and every per-key override variable, so that no value from the outer environment reaches
  // a test. The reload then makes the next read start from this test's empty config folder.
  void SetUp() override {
    env_.unset("FERRYMOUNT_CONFIG_DIR");
    env_.unset("FERRYMOUNT_SETTINGS_FILE");
    // Each key in the defaults table has its own override variable. Clearing all of them means
    // every key reads its default unless a test sets one.
    for (const auto& [key, value] : settings::defaults()) env_.unset(settings::env_name(key));
    // This is a plain setenv, because env_ already recorded this variable when it was unset above,
    // and TearDown's restore puts it back.
    setenv("FERRYMOUNT_CONFIG_DIR", (tmp_ / "config").string().c_str(), 1);
    // Without this reload, a file read by an earlier test would stay cached, as
    // FileIsReadOnceUntilReload shows.
    settings::reload();
  }
  void TearDown() override {
    env_.restore();
    // The reload drops whatever this test's files left in the cache before the temporary folder is
    // deleted.
    settings::reload();
  }

  // Writes a settings file and names it through FERRYMOUNT_SETTINGS_FILE.
  fs::path named_file(const std::string& text) {
    // Every call writes the same path, so a second call overwrites the first file, and only a
    // reload makes that visible.
    const fs::path f = tmp_ / "named.json";
    fmtest::write_file(f, text);
    setenv("FERRYMOUNT_SETTINGS_FILE", f.c_str(), 1);
    return f;
  }

  // The Error that get() raises, or nothing.
  static std::optional<settings::Error> error_of(const std::string& key) {
    // get's value is thrown away and only its Error is kept. An exception of any other type
    // propagates and fails the test.
    try {
      settings::get(key);
    } catch (const settings::Error& e) {
      return e;
    }
    return std::nullopt;
  }

  fmtest::TempDir tmp_{"settings"};

 private:
  fmtest::ScopedEnv env_;
};

// service(name) reads the key "service." + name, so service("aws.s3") is the same setting as
// get("service.aws.s3").
TEST_F(Settings, DefaultsAreTheServicesOwnAddresses) {
  EXPECT_EQ(settings::service("aws.s3"), "https://s3.amazonaws.com");
  EXPECT_EQ(settings::get("service.microsoft.graph"), "https://graph.microsoft.com");
  EXPECT_EQ(settings::get("oauth.dropbox.client_id"), "r4xkvnq2sfe7gcu");
  EXPECT_EQ(settings::get("oauth.box.client_secret"), "Wm4TkQ8sLxR2vNa7YcHd9JfE3gPzUb6K");
  EXPECT_EQ(settings::ca_bundle(), "");  // the system's store
  // Without a named file, file_path gives settings.json inside the config folder even when that
  // file does not exist.
  EXPECT_EQ(settings::file_path(), (tmp_ / "config/settings.json").string());
}

TEST_F(Settings, TableIsWellFormed) {
  std::set<std::string> env_names;
  for (const auto& [key, value] : settings::defaults()) {
    // insert's second is false on a duplicate. env_name upper-cases the key and turns "." into "_"
    // (see the checks below), so two keys such as "a.b_c" and "a.b.c" would both map to the same
    // name.
    EXPECT_TRUE(env_names.insert(settings::env_name(key)).second) << "two keys share " << settings::env_name(key);
    EXPECT_EQ(settings::get(key), value) << key;
    // A key is secret exactly when its last 14 characters are ".client_secret". The length must
    // exceed 14, so the suffix alone does not count.
    const bool secret = key.size() > 14 && key.compare(key.size() - 14, 14, ".client_secret") == 0;
    EXPECT_EQ(settings::is_secret(key), secret) << key;
    // rfind with position 0 is a starts-with test. Keys outside "service." skip the address
    // checks.
    if (key.rfind("service.", 0) != 0) continue;
    const bool domain = key.size() > 7 && (key.compare(key.size() - 7, 7, ".domain") == 0 ||
                                           key.compare(key.size() - 7, 7, "_domain") == 0);
    if (domain) {
      EXPECT_EQ(value.find('/'), std::string::npos) << key << " should be a bare domain: " << value;
    } else {
      // Real services are reached over TLS, and callers append paths that begin with "/".
      EXPECT_EQ(value.rfind("https://", 0), 0u) << key << " = " << value;
      EXPECT_NE(value.back(), '/') << key << " = " << value;
    }
  }
  EXPECT_EQ(settings::env_name("service.aws.s3"), "FERRYMOUNT_SERVICE_AWS_S3");
  EXPECT_EQ(settings::env_name("oauth.google.client_id"), "FERRYMOUNT_OAUTH_GOOGLE_CLIENT_ID");
  EXPECT_EQ(settings::env_name("tls.ca_bundle"), "FERRYMOUNT_TLS_CA_BUNDLE");
}

TEST_F(Settings, EnvironmentOverridesTheDefault) {
  setenv("FERRYMOUNT_SERVICE_BOX_API", "https://127.0.0.1:8443", 1);
  setenv("FERRYMOUNT_TLS_CA_BUNDLE", "/tmp/ca.pem", 1);
  EXPECT_EQ(settings::service("box.api"), "https://127.0.0.1:8443");
  EXPECT_EQ(settings::ca_bundle(), "/tmp/ca.pem");
  // An empty variable counts as unset.
  setenv("FERRYMOUNT_SERVICE_BOX_API", "", 1);
  // The default returns without a reload, so variables are read at each call rather than cached
  // like the file.
  EXPECT_EQ(settings::service("box.api"), "https://api.box.com");
}

TEST_F(Settings, FileOverridesTheDefaultAndEnvironmentBeatsTheFile) {
  fs::create_directories(tmp_ / "config");
  fmtest::write_file(tmp_ / "config/settings.json",
                     R"({"service.dropbox.api": "https://127.0.0.1:1", "oauth.google.client_id": "test-id",
                         "tls.ca_bundle": "/ca/from/file.pem"})");
  EXPECT_EQ(settings::service("dropbox.api"), "https://127.0.0.1:1");
  EXPECT_EQ(settings::get("oauth.google.client_id"), "test-id");
  EXPECT_EQ(settings::ca_bundle(), "/ca/from/file.pem");
  // A key the file leaves out keeps its default; the file lists only what it overrides.
  EXPECT_EQ(settings::service("dropbox.content"), "https://content.dropboxapi.com");

  // No reload is needed here, since the environment is consulted on every call and so outranks a
  // file that is already cached.
  setenv("FERRYMOUNT_SERVICE_DROPBOX_API", "https://127.0.0.1:2", 1);
  EXPECT_EQ(settings::service("dropbox.api"), "https://127.0.0.1:2");
}

TEST_F(Settings, NamedFileWinsOverTheConfigFolder) {
  fs::create_directories(tmp_ / "config");
  fmtest::write_file(tmp_ / "config/settings.json", R"({"service.box.api": "https://from-config"})");
  const fs::path f = named_file(R"({"service.box.api": "https://from-named"})");
  // The named file replaces the config folder's file outright; the config file's value does not
  // show through.
  EXPECT_EQ(settings::file_path(), f.string());
  EXPECT_EQ(settings::service("box.api"), "https://from-named");
}

TEST_F(Settings, FileIsReadOnceUntilReload) {
  named_file(R"({"service.box.api": "https://first"})");
  EXPECT_EQ(settings::service("box.api"), "https://first");
  named_file(R"({"service.box.api": "https://second"})");
  // The file on disk has changed, but the first read's contents stay cached until reload.
  EXPECT_EQ(settings::service("box.api"), "https://first");
  settings::reload();
  EXPECT_EQ(settings::service("box.api"), "https://second");
}

TEST_F(Settings, UnknownKeyIsAnError) {
  auto e = error_of("service.aws.s3x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key(), "service.aws.s3x");
  // The file is empty because this error is about the key, not any settings file.
  EXPECT_EQ(e->file(), "");
  EXPECT_NE(std::string(e->what()).find("service.aws.s3x"), std::string::npos) << e->what();
  // service and is_secret reject unknown keys as get does.
  EXPECT_THROW(settings::service("nobody.api"), settings::Error);
  EXPECT_THROW(settings::is_secret("oauth.nobody.client_secret"), settings::Error);
}

TEST_F(Settings, BadFilesAreErrorsNamingFileAndKey) {
  struct Case {
    const char* what;
    std::string text;
    std::string key;  // the key the error must name, if any
  };
  const Case cases[] = {
      {"unparsable", "{\"service.box.api\": \"https://x\",, }", ""},
      {"truncated", "{\"service.box.api\": ", ""},
      {"empty", "", ""},
      {"not an object", "[\"service.box.api\"]", ""},
      {"number value", R"({"service.box.api": 443})", "service.box.api"},
      {"null value", R"({"service.box.api": "https://ok", "tls.ca_bundle": null})", "tls.ca_bundle"},
      {"object value", R"({"oauth.box.client_id": {"v": "x"}})", "oauth.box.client_id"},
      {"unknown key", R"({"service.box.apii": "https://x"})", "service.box.apii"},
      {"number beyond a double", R"({"service.box.api": 1e10200})", ""},
  };
  for (const auto& c : cases) {
    // The reload comes first because each case rewrites the same file, and without it the first
    // case's cached outcome would answer every later case.
    settings::reload();
    const fs::path f = named_file(c.text);
    // Any key fails, not only the broken one: a bad file never falls back to defaults.
    auto e = error_of("service.aws.s3");
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->file(), f.string()) << c.what;
    EXPECT_EQ(e->key(), c.key) << c.what;
    const std::string msg = e->what();
    EXPECT_NE(msg.find(f.string()), std::string::npos) << c.what << ": " << msg;
    // The message must name the key only for cases that have one.
    if (!c.key.empty()) {
      EXPECT_NE(msg.find(c.key), std::string::npos) << c.what << ": " << msg;
    }
  }
}

TEST_F(Settings, ParseErrorsDoNotQuoteTheFile) {
  const fs::path f = named_file("{\n  \"oauth.box.client_secret\": \"hunter2-secret\" \"oops\"\n}");
  auto e = error_of("oauth.box.client_id");
  ASSERT_TRUE(e);
  const std::string msg = e->what();
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_NE(msg.find("line 2"), std::string::npos) << msg;
}

TEST_F(Settings, MissingAndUnusableFiles) {
  // Missing from the config folder: defaults.
  EXPECT_EQ(settings::service("aws.s3"), "https://s3.amazonaws.com");

  // Present but no readable file.
  fs::create_directories(tmp_ / "config/settings.json");
  // A directory stands where the file should be. Defaults were cached by the read above, so a
  // reload is needed to see this.
  settings::reload();
  auto e = error_of("service.aws.s3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file(), (tmp_ / "config/settings.json").string());

  // A link to nowhere is a mistake, not "no settings".
  fs::remove(tmp_ / "config/settings.json");
  // A missing file means defaults, but a dangling link at that path is reported as an error.
  fs::create_symlink(tmp_ / "gone.json", tmp_ / "config/settings.json");
  settings::reload();
  EXPECT_TRUE(error_of("service.aws.s3"));

  // A file named explicitly must exist.
  setenv("FERRYMOUNT_SETTINGS_FILE", (tmp_ / "missing.json").c_str(), 1);
  settings::reload();
  e = error_of("service.aws.s3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file(), (tmp_ / "missing.json").string());
}

TEST_F(Settings, FileWithoutReadPermissionIsAnError) {
  // Root can read regardless of mode bits, so the read would succeed and the test would prove
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "not counted: root reads files whatever their mode";
  const fs::path f = named_file(R"({"service.box.api": "https://x"})");
  chmod(f.c_str(), 0);
  // No reload is needed: nothing has read the settings since SetUp's reload, so this read loads
  // the named file.
  auto e = error_of("service.aws.s3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file(), f.string());
}

TEST_F(Settings, TemplatesAreExpanded) {
  EXPECT_EQ(settings::service("aws.kms", {{"region", "eu-west-1"}}), "https://kms.eu-west-1.amazonaws.com");
  EXPECT_EQ(settings::service("aws.s3_virtual_hosted", {{"bucket", "b"}, {"region", "us-west-2"}}),
            "https://b.s3.us-west-2.amazonaws.com");
  // A value without placeholders comes back unchanged when given an empty map.
  EXPECT_EQ(settings::service("box.api", {}), "https://api.box.com");

  setenv("FERRYMOUNT_SERVICE_AWS_KMS", "https://127.0.0.1:9/{region}/kms", 1);
  // Override values are expanded too, with {region} replaced wherever it appears.
  EXPECT_EQ(settings::service("aws.kms", {{"region", "ap-south-1"}}), "https://127.0.0.1:9/ap-south-1/kms");

  try {
    // Leaving out bucket must throw an Error naming the key and the unfilled placeholder. The FAIL
    // below runs only if nothing is thrown.
    settings::service("aws.s3_virtual_hosted", {{"region", "us-west-2"}});
    FAIL() << "a placeholder without a value was left in";
  } catch (const settings::Error& e) {
    EXPECT_EQ(e.key(), "service.aws.s3_virtual_hosted");
    EXPECT_NE(std::string(e.what()).find("{bucket}"), std::string::npos) << e.what();
  }
}

TEST_F(Settings, ConcurrentReadersAndReloads) {
  named_file(R"({"service.box.api": "https://from-file"})");
  std::atomic<bool> stop{false};
  // This counter is atomic because all six reader threads increment it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // A read that lands during one of the reloads must still see the file's value, never the
        // default or a half-loaded table.
        if (settings::service("box.api") != "https://from-file") ++wrong;
        // aws.s3 is absent from the file, so it must stay at its default throughout.
        if (settings::service("aws.s3") != "https://s3.amazonaws.com") ++wrong;
      }
    });
  }
  // 2000 reloads give the readers many chances to overlap one.
  for (int i = 0; i < 2000; ++i) settings::reload();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
