/*
 * Checks how a drive record becomes the engine and server option maps, how bad records are
 * rejected, how mount paths and the volumes folder are formed and made private, and how raw
 * "key=value" options are parsed and masked. The helper only narrows a map to chosen keys, writing
 * "<absent>" for a missing key, so each expectation tells a key that is absent apart from one that
 * is present but empty. Each test builds its input, calls the engine function once and compares
 * the narrowed result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/DriveOptions.h"
#include "engine/FmFS.h"
#include "engine/Mount.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace fm {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// For example, the "ftp otherwise" record gives password "", yet the expectation reads "<absent>":
// the empty password is not carried into either map.
OptionMap only(const OptionMap& all, std::initializer_list<const char*> keys) {
  OptionMap picked;
  for (const char* key : keys) {
    auto it = all.find(key);
    picked[key] = it == all.end() ? "<absent>" : it->second;
  }
  return picked;
}

// The defaults each drive kind gets from its record.
TEST(DriveOptions, DefaultsPerDriveKind) {
  struct Case {
    const char* what;
    json record;
    OptionMap expected;  // type, protocol, port, authMethods, private_key_file, host, password
  };
  const json base = {{"name", "D"}, {"stable_id", "S"}, {"username", "u"}};
  // update overwrites base keys with the extra ones, so each case changes only what it names.
  auto rec = [&](json extra) {
    json r = base;
    r.update(extra);
    return r;
  };
  // The cases show these rules: sftp defaults to port 22 and three auth methods, ftp uses port 990
  // with "ENC_REQ" and 21 otherwise, a numeric port becomes text ("2121"), "host" wins over
  // "server", and the key file defaults to "~/.ssh/id_rsa" when it is missing or empty.
  const Case cases[] = {
      {"s3", rec({{"type", "s3"}, {"host", "s3.example"}, {"region", "eu-west-1"}}),
       {{"type", "s3"}, {"protocol", "s3"}, {"port", ""}, {"authMethods", ""},
        {"private_key_file", "~/.ssh/id_rsa"}, {"host", "s3.example"}, {"password", "<absent>"}}},
      {"sftp", rec({{"type", "sftp"}, {"server", "h"}}),
       {{"type", "sftp"}, {"protocol", "sftp"}, {"port", "22"},
        {"authMethods", "agent,password,keyboard-interactive"},
        {"private_key_file", "~/.ssh/id_rsa"}, {"host", "h"}, {"password", "<absent>"}}},
      {"protocol sftp over another type",
       rec({{"type", "webdav"}, {"protocol", "sftp"}, {"private_key_file", ""}, {"port", ""}}),
       {{"type", "sftp"}, {"protocol", "webdav"}, {"port", "22"},
        {"authMethods", "agent,password,keyboard-interactive"},
        {"private_key_file", "~/.ssh/id_rsa"}, {"host", ""}, {"password", "<absent>"}}},
      {"ftp with TLS required", rec({{"type", "ftp"}, {"authMethods", "ENC_REQ"}}),
       {{"type", "ftp"}, {"protocol", "ftp"}, {"port", "990"}, {"authMethods", "ENC_REQ"},
        {"private_key_file", "~/.ssh/id_rsa"}, {"host", ""}, {"password", "<absent>"}}},
      {"ftp otherwise", rec({{"type", "ftp"}, {"authMethods", "ENC_OPT"}, {"password", ""}}),
       {{"type", "ftp"}, {"protocol", "ftp"}, {"port", "21"}, {"authMethods", "ENC_OPT"},
        {"private_key_file", "~/.ssh/id_rsa"}, {"host", ""}, {"password", "<absent>"}}},
      {"ftp with its own port and a numeric one",
       rec({{"type", "ftp"}, {"port", 2121}, {"password", "pw"}}),
       {{"type", "ftp"}, {"protocol", "ftp"}, {"port", "2121"}, {"authMethods", ""},
        {"private_key_file", "~/.ssh/id_rsa"}, {"host", ""}, {"password", "pw"}}},
      {"host wins over server",
       rec({{"type", "webdav"}, {"host", "a"}, {"server", "b"}, {"private_key_file", "/k"}}),
       {{"type", "webdav"}, {"protocol", "webdav"}, {"port", ""}, {"authMethods", ""},
        {"private_key_file", "/k"}, {"host", "a"}, {"password", "<absent>"}}},
  };
  // Both maps must agree on every key listed here.
  for (const Case& c : cases) {
    OptionMap engine, server;
    std::string error;
    // An empty flag set is passed, and "/f.json" stands in for the favorites path.
    ASSERT_TRUE(build_drive_options(c.record, "/f.json", {}, engine, server, error)) << c.what;
    EXPECT_EQ(only(engine, {"type", "protocol", "port", "authMethods", "private_key_file", "host",
                            "password"}),
              c.expected)
        << c.what;
    EXPECT_EQ(only(server, {"type", "protocol", "port", "authMethods", "private_key_file", "host",
                            "password"}),
              c.expected)
        << c.what;
  }
}

TEST(DriveOptions, EngineAndServerMaps) {
  json record = {{"name", "Work"}, {"stable_id", "ABC-1"}, {"type", "s3"}, {"username", "u"},
                 {"remotePath", "/b"}, {"bucketStorageClasses", {{"x", 1}}}, {"enabled", true}};
  // Both maps start filled: "name" is overwritten with the record's value while "extra" survives,
  // so building merges into the maps instead of replacing them.
  OptionMap engine{{"name", "raw"}, {"extra", "kept"}}, server = engine;
  std::string error;
  DriveOptionFlags flags;
  flags.sync = true;
  flags.fminstall = true;
  flags.in_app = true;
  ASSERT_TRUE(build_drive_options(record, "/x/favorites.json", flags, engine, server, error));
  // The mount path is the drive's name inside the volumes folder.
  const std::string mount = (folders::volumes() / "Work").string();
  EXPECT_EQ(only(engine, {"name", "id", "favoritesFile", "fmfs", "volname", "region", "remotePath",
                          "root", "mountPath", "boldsync", "syncMkdir", "syncUnlink", "syncRename",
                          "fminstall", "extra"}),
            (OptionMap{{"name", "Work"}, {"id", "ABC-1"}, {"favoritesFile", "/x/favorites.json"},
                       {"fmfs", "true"}, {"volname", "Work"}, {"region", ""},
                       {"remotePath", "/b"}, {"root", ""}, {"mountPath", mount},
                       {"boldsync", "true"}, {"syncMkdir", "true"}, {"syncUnlink", "true"},
                       {"syncRename", "true"}, {"fminstall", "true"}, {"extra", "kept"}}));
  // The server map has the shared keys only.
  EXPECT_EQ(only(server, {"name", "id", "mountPath", "volname", "boldsync", "syncMkdir",
                          "fminstall", "extra"}),
            (OptionMap{{"name", "Work"}, {"id", "ABC-1"}, {"mountPath", mount},
                       {"volname", "<absent>"}, {"boldsync", "<absent>"},
                       {"syncMkdir", "<absent>"}, {"fminstall", "true"}, {"extra", "kept"}}));
}

// Records fail when any of the four required keys is removed, when "host" is an array, when "port"
// is a boolean, or when the record is an array instead of an object.
TEST(DriveOptions, BadRecordsFailWithoutTouchingTheMaps) {
  const json good = {{"name", "D"}, {"stable_id", "S"}, {"type", "s3"}, {"username", "u"}};
  std::vector<json> bad;
  for (const char* key : {"name", "stable_id", "type", "username"}) {
    json r = good;
    r.erase(key);
    bad.push_back(r);
  }
  json wrong = good;
  wrong["host"] = json::array({"a"});
  bad.push_back(wrong);
  json boolean = good;
  boolean["port"] = true;
  bad.push_back(boolean);
  bad.push_back(json::array());
  for (const json& record : bad) {
    // The engine map starts with one entry and the server map starts empty, to show that a failure
    // changes neither map.
    OptionMap engine{{"k", "v"}}, server;
    std::string error;
    EXPECT_FALSE(build_drive_options(record, "", {}, engine, server, error)) << record.dump();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(engine, (OptionMap{{"k", "v"}}));
    EXPECT_TRUE(server.empty());
  }
}

// Each "/" becomes "_" and a name of only dots or nothing is replaced: "a/../../etc" gives
// "a_.._.._etc", ".." gives "__", "" gives "_", so no result leaves the volumes folder.
TEST(DriveOptions, MountPathsStayInTheVolumesFolder) {
  const auto volumes = folders::volumes();
  EXPECT_EQ(mount_path_for("Work"), (volumes / "Work").string());
  EXPECT_EQ(mount_path_for("a/../../etc"), (volumes / "a_.._.._etc").string());
  EXPECT_EQ(mount_path_for("/etc"), (volumes / "_etc").string());
  EXPECT_EQ(mount_path_for(".."), (volumes / "__").string());
  EXPECT_EQ(mount_path_for(""), (volumes / "_").string());
}

TEST(DriveOptions, TheVolumesFolderIsTheUsersAlone) {
  fmtest::TempDir temp("volumes");
  const fs::path volumes = temp.path() / "Ferrymount Volumes";
  // As an earlier version left it: open to every user.
  ASSERT_EQ(::mkdir(volumes.c_str(), 0755), 0);
  // chmod follows mkdir because the umask can lower the mode mkdir sets, and the test needs the
  // folder really open at 0755.
  ASSERT_EQ(::chmod(volumes.c_str(), 0755), 0);
  fmtest::ScopedEnv env;
  env.set("FERRYMOUNT_VOLUMES_DIR", volumes.string());
  std::string error;
  // The point is claimed under the folder named by FERRYMOUNT_VOLUMES_DIR; on failure error holds
  // the reason.
  const std::string point = claim_mount_point("Work", error);
  ASSERT_EQ(point, (volumes / "Work").string()) << error;
  struct stat st {};
  ASSERT_EQ(::stat(volumes.c_str(), &st), 0);
  // Claiming tightens both the existing folder and the new mount point to 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(point.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::rmdir(point.c_str());
}

TEST(DriveOptions, RawOptionsSplitAtTheFirstEqualsSign) {
  FmFS drive;
  // "=rest" gives the empty key, "key=" an empty value, "a=b=c" is later replaced by "a=again" so
  // the last duplicate wins, and "noequals" is dropped.
  drive.raw_options = {"=rest", "key=", "a=b=c", "noequals", "a=again", "/x=y"};
  // Capturing starts before the password is added and before loading, so any echo of a setting to
  // standard error would be caught.
  testing::internal::CaptureStderr();
  drive.raw_options.push_back("password=hunter2");
  drive.load_options();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(drive.options, (OptionMap{{"", "rest"}, {"key", ""}, {"a", "again"}, {"/x", "y"},
                                      {"password", "hunter2"}}));
  // The settings are echoed to the drive's log, masked, never to the terminal.
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  // Even a non-secret setting does not reach standard error.
  EXPECT_EQ(err.find("a=b=c"), std::string::npos) << err;
  // The key is kept and only the value of a secret key is replaced; "host" passes through
  // unchanged.
  EXPECT_EQ(mask_secret_option("refresh_token=abc"), "refresh_token=<hidden>");
  EXPECT_EQ(mask_secret_option("host=abc"), "host=abc");
}

}  // namespace
}  // namespace fm
