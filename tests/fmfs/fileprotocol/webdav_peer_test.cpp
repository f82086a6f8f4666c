// The WebDAV backend against real servers on loopback: Apache with mod_dav (plain HTTP, HTTPS
// with the test CA, and a Nextcloud-shaped folder) and nginx with its DAV modules. curl is the
// second client on the same share: what the backend writes, curl reads, and the other way round.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "fileprotocol/WebDAVMultistatus.h"
#include "fmfs/fileprotocol/webdav_test_drive.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "support/lookup_cases.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

struct Server {
  std::string label;
  std::string peer;
  std::string scheme;       // "http" or "https"
  std::string remote_path;  // as the drive record holds it
  std::string type;
  std::string folder;       // the shared folder inside the peer's state folder
};

std::ostream& operator<<(std::ostream& os, const Server& s) { return os << s.label; }

class WebDAVPeerTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (!fmtest::peer_running(GetParam().peer)) GTEST_SKIP() << GetParam().peer << " is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's password";
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
  }

  static std::string host() {
    const Server& s = GetParam();
    int port = fmtest::peer_port(s.peer);
    if (s.scheme == "https") {
      port = std::stoi(fmtest::read_file(fmtest::peer_state_dir(s.peer) / "https.port"));
    }
    return s.scheme + "://127.0.0.1:" + std::to_string(port);
  }

  static std::unique_ptr<WebDAVConnection> drive(const std::string& password = fmtest::kDavPassword) {
    return fmtest::webdav_drive(host(), GetParam().remote_path, password, GetParam().type);
  }

  // The URL curl uses for a drive path.
  static std::string url(const std::string& path) { return webdav::url_of(webdav::base_url(host(), GetParam().remote_path), path); }

  static fmtest::RunResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "--cacert", fmtest::test_ca_file().string(), "-u",
                                     std::string(fmtest::kDavUser) + ":" + fmtest::kDavPassword};
    argv.insert(argv.end(), args.begin(), args.end());
    return fmtest::run(argv);
  }
  static std::string curl_get(const std::string& path) { return curl({url(path)}).out; }
  static int curl_status(const std::string& method, const std::string& path) {
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}", url(path)};
    if (method == "HEAD") {
      args.push_back("-I");
    } else {
      args.insert(args.end(), {"-X", method, "-H", "Depth: 0"});
    }
    fmtest::RunResult r = curl(args);
    return std::stoi(r.out.empty() ? "0" : r.out);
  }
  // The time curl is given for a file (its Last-Modified header).
  static int32_t curl_mtime(const std::string& path) {
    std::istringstream headers(curl({"-I", url(path)}).out);
    for (std::string line; std::getline(headers, line);) {
      if (line.rfind("Last-Modified: ", 0) == 0 || line.rfind("last-modified: ", 0) == 0) {
        line = line.substr(15);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (auto t = parse_http_date(line)) return static_cast<int32_t>(*t);
      }
    }
    return -1;
  }

  static ConnectionResult upload_bytes(WebDAVConnection& d, const std::string& path, const std::string& data) {
    fmtest::TempDir dir("upload");
    fmtest::write_file(dir / "f", data);
    auto fd = fmtest::cache_fd_for((dir / "f").string());
    ConnectionResult r = d.upload(path, "x__fytemp__", "0", fd, nullptr);
    fmtest::close_cache_fd(*fd);
    return r;
  }

  // A fresh folder at the drive's top for each test.
  static std::string fresh_folder(WebDAVConnection& d) {
    const std::string name = "fm-" + random_string(8);
    EXPECT_TRUE(d.mkdir(name, "/", 0).ok());
    return "/" + name;
  }
};

TEST_P(WebDAVPeerTest, FilesWrittenByTheDriveAreWhatCurlSees) {
  auto d = drive();
  ASSERT_TRUE(d->check_connection().ok());
  const std::string folder = fresh_folder(*d);
  EXPECT_EQ(curl_status("PROPFIND", folder + "/"), 207);
  EXPECT_FALSE(d->mkdir(folder.substr(1), "/", 0).ok()) << "a folder that exists is made again";

  const std::string big = fmtest::random_bytes(10 * 1024 * 1024 + 17, 29);
  ConnectionResult up = upload_bytes(*d, folder + "/big file.bin", big);
  ASSERT_TRUE(up.ok()) << up.kind;
  EXPECT_EQ(up.ro.name, "big file.bin");
  EXPECT_EQ(up.ro.size, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(curl_get(folder + "/big file.bin") == big);

  std::map<std::string, std::string> small = {
      {"a b.txt", "1"}, {"c+d.txt", "22"}, {"e#f.txt", "333"}, {"g%h.txt", "4444"}, {"ü 名.txt", "55555"}, {"empty", ""}};
  for (const auto& [name, data] : small) ASSERT_TRUE(upload_bytes(*d, folder + "/" + name, data).ok()) << name;
  for (const auto& [name, data] : small) EXPECT_EQ(curl_get(folder + "/" + name), data) << name;

  std::vector<RepoObject> items;
  ASSERT_TRUE(d->listdir(folder, "", items).ok());
  std::map<std::string, RepoObject> listed;
  for (const auto& o : items) listed[o.name] = o;
  ASSERT_EQ(listed.size(), small.size() + 1);
  EXPECT_EQ(listed["big file.bin"].size, static_cast<int64_t>(big.size()));
  for (const auto& [name, data] : small) {
    ASSERT_TRUE(listed.count(name)) << name;
    EXPECT_EQ(listed[name].size, static_cast<int64_t>(data.size())) << name;
    EXPECT_EQ(listed[name].isdir, 0);
    EXPECT_EQ(listed[name].mtime, curl_mtime(folder + "/" + name)) << name;
  }

  // Ranged reads, from the start, across block edges and at the end.
  const std::string path = folder + "/big file.bin";
  const int64_t size = static_cast<int64_t>(big.size());
  for (int64_t offset : {int64_t{0}, int64_t{1}, int64_t{1048575}, int64_t{7000001}, size - 10}) {
    const int64_t length = std::min<int64_t>(300000, size - offset);
    std::string buffer(static_cast<size_t>(length), '\0');
    int read = 0;
    ConnectionResult r = d->download(path, "", buffer.data(), offset, length, size, read);
    ASSERT_TRUE(r.ok()) << offset;
    ASSERT_EQ(read, length) << offset;
    EXPECT_TRUE(buffer.substr(0, static_cast<size_t>(read)) == big.substr(static_cast<size_t>(offset), static_cast<size_t>(read)))
        << offset;
  }
  d->close(path);
  const fmtest::RunResult ranged = curl({"-r", "1048570-1048589", url(path)});
  EXPECT_EQ(ranged.out, big.substr(1048570, 20));
}

TEST_P(WebDAVPeerTest, RenamesAndDeletesAreSeenByCurl) {
  auto d = drive();
  const std::string folder = fresh_folder(*d);
  ASSERT_TRUE(upload_bytes(*d, folder + "/a b.txt", "one").ok());
  ASSERT_TRUE(upload_bytes(*d, folder + "/keep.txt", "two").ok());

  ConnectionResult mv = d->rename(folder + "/a b.txt", "", folder, folder + "/renamed+é #1.txt", folder, false);
  ASSERT_TRUE(mv.ok()) << mv.kind;
  EXPECT_EQ(mv.ro.name, "renamed+é #1.txt");
  EXPECT_EQ(curl_status("HEAD", folder + "/a b.txt"), 404);
  EXPECT_EQ(curl_get(folder + "/renamed+é #1.txt"), "one");

  // Onto an existing name: refused, and both files keep their contents.
  EXPECT_FALSE(d->rename(folder + "/renamed+é #1.txt", "", folder, folder + "/keep.txt", folder, false).ok());
  EXPECT_EQ(curl_get(folder + "/renamed+é #1.txt"), "one");
  EXPECT_EQ(curl_get(folder + "/keep.txt"), "two");
  // Out of the drive: refused before any request.
  EXPECT_FALSE(d->rename(folder + "/keep.txt", "", folder, folder + "/../../../escaped.txt", "", false).ok());
  EXPECT_EQ(curl_get(folder + "/keep.txt"), "two");

  // A folder with contents moves whole and is deleted whole.
  ASSERT_TRUE(d->mkdir("sub", folder, 0).ok());
  ASSERT_TRUE(upload_bytes(*d, folder + "/sub/inner.txt", "three").ok());
  ASSERT_TRUE(d->rename(folder + "/sub", "", folder, folder + "/sub 2", folder, true).ok());
  EXPECT_EQ(curl_get(folder + "/sub 2/inner.txt"), "three");
  ASSERT_TRUE(d->unlink(folder, "", true).ok());
  EXPECT_EQ(curl_status("PROPFIND", folder + "/"), 404);

  std::vector<RepoObject> items;
  ConnectionResult missing = d->listdir(folder, "", items);
  EXPECT_EQ(missing.kind, result_kind::not_found);
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(d->unlink(folder + "/keep.txt", "", false).ok());
}

TEST_P(WebDAVPeerTest, FilesWrittenByCurlAreListedCompletely) {
  auto d = drive();
  const std::string folder = fresh_folder(*d);
  // 1,500 files put straight into the shared folder, as another client would have left them.
  const fs::path on_disk = fmtest::peer_state_dir(GetParam().peer) / GetParam().folder / folder.substr(1);
  for (int i = 0; i < 1500; ++i) fmtest::write_file(on_disk / ("f " + std::to_string(i) + ".txt"), std::string(i % 50, 'x'));
  EXPECT_EQ(curl_status("MKCOL", folder + "/child/"), 201);
  ASSERT_EQ(curl({"-T", "-", url(folder + "/child/by curl.txt")}).status, 0);

  std::vector<RepoObject> items;
  ASSERT_TRUE(d->listdir(folder, "", items).ok());
  ASSERT_EQ(items.size(), 1501u);
  std::set<std::string> names;
  for (const auto& o : items) {
    names.insert(o.name);
    if (o.name == "child") {
      EXPECT_EQ(o.isdir, 1);
    } else {
      EXPECT_EQ(o.size, std::stoi(o.name.substr(2)) % 50) << o.name;
    }
  }
  EXPECT_EQ(names.size(), 1501u);
  items.clear();
  ASSERT_TRUE(d->listdir(folder + "/child", "", items).ok());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "by curl.txt");
}

// One name looked up on its own, as the File Provider host asks for a name it has not listed.
TEST_P(WebDAVPeerTest, OneNameIsLookedUpWithoutItsFolder) {
  auto d = drive();
  ASSERT_TRUE(d->can_lookup_item());
  const std::string folder = fresh_folder(*d);
  for (const char* file : {"/file.txt", "/abc", "/ab c", "/ab.d"}) ASSERT_TRUE(upload_bytes(*d, folder + file, "12345").ok());
  ASSERT_TRUE(d->mkdir("full", folder, 0).ok());
  ASSERT_TRUE(upload_bytes(*d, folder + "/full/in ü.txt", "12345").ok());
  ASSERT_TRUE(d->mkdir("empty", folder, 0).ok());
  const std::vector<fmtest::LookupCase> cases = {
      {folder, "file.txt", true, 0},         // a file
      {folder, "full", true, 1},             // a folder with contents
      {folder, "empty", true, 1},            // an empty folder
      {folder, "ab", false, 0},              // only a prefix of other names
      {folder, "missing", false, 0},         // nothing of that name
      {folder + "/full", "in ü.txt", true, 0},  // below the top, a name to escape
      {"", folder.substr(1), true, 1},       // in the drive's top folder
  };
  ASSERT_NO_FATAL_FAILURE(fmtest::expect_lookups(*d, cases, 5));

  // Errors are errors, never "not there": a wrong password, a server that does not answer.
  RepoObject entry;
  bool found = true;
  auto wrong = drive("not-the-password");
  EXPECT_FALSE(wrong->lookup_item(folder, "", "file.txt", entry, found).ok());
  auto dead = fmtest::webdav_drive("http://127.0.0.1:" + std::to_string(fmtest::free_port()), GetParam().remote_path);
  EXPECT_EQ(dead->lookup_item(folder, "", "file.txt", entry, found).kind, result_kind::transport);
  EXPECT_FALSE(found);
}

TEST_P(WebDAVPeerTest, AWrongPasswordFailsEveryOperation) {
  auto d = drive("not-the-password");
  ConnectionResult checked = d->check_connection();
  EXPECT_FALSE(checked.ok());
  EXPECT_EQ(checked.message, "Invalid credentials");
  std::vector<RepoObject> items;
  EXPECT_FALSE(d->listdir("/", "", items).ok());
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(d->mkdir("nope", "/", 0).ok());
  EXPECT_FALSE(upload_bytes(*d, "/nope.txt", "x").ok());
  EXPECT_FALSE(d->rename("/a", "", "/", "/b", "/", false).ok());
  EXPECT_FALSE(d->unlink("/a", "", false).ok());
  char buffer[16];
  int read = 0;
  EXPECT_FALSE(d->download("/a", "", buffer, 0, 16, 16, read).ok());
  EXPECT_EQ(curl_status("HEAD", "/nope.txt"), 404);

  // A drive whose folder is missing does not connect either.
  auto good = drive();
  good->options["remotePath"] = GetParam().remote_path + "missing-" + random_string(6) + "/";
  good->finish_setup();
  ConnectionResult missing = good->check_connection();
  EXPECT_EQ(missing.kind, result_kind::not_found);
  EXPECT_NE(missing.message.find("not found"), std::string::npos) << missing.message;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WebDAVPeerTest,
    ::testing::Values(Server{"ApacheHttp", "apache", "http", "/dav/", "webdav", "dav"},
                      Server{"ApacheHttps", "apache", "https", "/dav/", "webdav", "dav"},
                      Server{"ApacheNextcloudPath", "apache", "https", "/remote.php/dav/files/fmuser/", "nextcloud", "nc"},
                      Server{"Nginx", "nginx_dav", "http", "/", "webdav", "www"}),
    [](const ::testing::TestParamInfo<Server>& info) { return info.param.label; });

}  // namespace
}  // namespace fm
