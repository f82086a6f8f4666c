// The life of a command-line mount: mount, unmount, stale mounts, the parent watchdog, nothing
// written lost at its end, and files kept for offline use through the shell-integration server.
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include <sys/prctl.h>

#include "mount_fixture.h"
#include "support/sqlite_reader.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;

// --- the mount's own life: works with any working copy ---

// A drive name holding shell text is only ever a file name: nothing runs on mount or unmount,
// the unmount really unmounts, and unmounting again is an error.
TEST_F(Mount, ShellTextInTheNameRunsNothingAndUnmountReallyUnmounts) {
  // The marker lies in a short folder of its own: the name holds its path three times and must
  // stay a valid file name (255 bytes) wherever the tests are built.
  char folder[] = "/tmp/fmran.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path marker = fs::path(folder) / "r";
  struct Remove {
    fs::path p;
    ~Remove() { std::error_code ec; fs::remove_all(p, ec); }
  } remove{folder};
  use_name("x\"; touch " + marker.string() + "; echo \"$(touch " + marker.string() + ")`touch " +
           marker.string() + "`");
  start();
  const std::string mountinfo = read_file("/proc/self/mountinfo");
  EXPECT_NE(mountinfo.find("fuse.ferrymount"), std::string::npos);
  EXPECT_EQ(unmount(), 0) << output();
  EXPECT_FALSE(fs::exists(marker));
  RunResult again = run_both({fmfs(), "--unmount", name}, temp.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("is not mounted"), std::string::npos) << again.out;
  EXPECT_EQ(run({fmfs(), "--unmount-all"}).status, 1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Mount, StaleMountOfAKilledProcessIsClearedAndTheDriveMountsAgain) {
  start();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  ASSERT_TRUE(mounted(point));
  // A second mount while one serves is refused; the stale one is cleared.
  start();
  EXPECT_NE(output().find("Clearing the mount left at"), std::string::npos) << output();
  EXPECT_TRUE(mounted(point));
  RunResult twice = run_both({fmfs(), "--mount", name, "--foreground"}, temp.path());
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.out.find("already mounted"), std::string::npos) << twice.out;
  EXPECT_EQ(run({fmfs(), "--unmount-all"}).status, 0);
  EXPECT_EQ(wait_status(pid), 0);
  pid = -1;
  EXPECT_FALSE(mounted(point));
}

// The mount ends by itself once the program that started it in the foreground is gone.
TEST_F(Mount, ParentsDeathUnmounts) {
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    spawn({fmfs(), "--mount", name, "--foreground"}, temp.path() / "engine.out");
    for (;;) ::pause();
  }
  struct Ends {
    pid_t pid;
    ~Ends() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  {
    const Ends starter_ends{starter};
    ASSERT_TRUE(eventually([&] { return served(point); }, 60s)) << output();
  }
  EXPECT_TRUE(eventually([&] { return !mounted(point); }, 60s))
      << "still mounted 60 s after the process that started it ended\n" << output();
  EXPECT_NE(output().find("has ended; unmounting"), std::string::npos) << output();
}

// Nothing written is lost, by a kill or an unmount at once: what the killed process wrote is
// sent by the next one, which is then unmounted right after writing more; with the cache removed
// afterwards, a third mount shows everything from the service.
TEST_F(Mount, NothingWrittenIsLostByAKillOrAnUnmount) {
  const time_t written = std::time(nullptr);
  auto write_some = [&](const std::string& tag) {
    fs::create_directory(at(tag + "-dir"));
    write_file(at(tag + "-dir/file"), "bytes of " + tag);
    fs::create_directory(at(tag + "-empty"));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(tag + "-dir/file").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(at(tag + "-dir/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  };
  start();
  write_some("k");
  kill_process();
  start();  // sends what the store kept
  write_some("u");
  EXPECT_EQ(unmount(), 0) << output();
  EXPECT_TRUE(holds({{"k-dir/file", "bytes of k"}, {"u-dir/file", "bytes of u"}}, {}, 5s)) << seen();

  fs::remove_all(cache);
  start();
  for (const std::string tag : {"k", "u"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(read_file(at(tag + "-dir/file")), "bytes of " + tag);
    EXPECT_EQ(fs::file_size(at(tag + "-dir/file")), 10u);
    EXPECT_TRUE(fs::is_directory(at(tag + "-empty")));
    // The service keeps no times of its own: a file's time is that of its upload.
    struct stat st {};
    ASSERT_EQ(::stat(at(tag + "-dir/file").c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, written - 2);
    EXPECT_LE(st.st_mtim.tv_sec, std::time(nullptr) + 2);
  }
  EXPECT_EQ(unmount(), 0) << output();
}


// A file written through the mount goes up in parts while it is written. A mount killed then
// leaves an unfinished upload, with parts, on the service: the next start drops it, and the
// file, sent whole, arrives with every byte. A finished upload leaves no record behind.
class MotoMount : public Mount {
 protected:
  void SetUp() override {
    s3_peer = "moto";
    Mount::SetUp();
  }
  // (key, upload id) of the unfinished uploads in the drive's bucket.
  std::vector<std::pair<std::string, std::string>> unfinished() {
    RunResult r = client({"s3api", "list-multipart-uploads", "--bucket", container, "--output", "json"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::pair<std::string, std::string>> out;
    const json listed = json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    if (listed.is_object() && listed.contains("Uploads")) {
      for (const json& u : listed["Uploads"]) out.emplace_back(u["Key"], u["UploadId"]);
    }
    return out;
  }
  size_t parts_of(const std::string& key, const std::string& upload_id) {
    RunResult r = client({"s3api", "list-parts", "--bucket", container, "--key", key, "--upload-id",
                          upload_id, "--output", "json"});
    const json listed = json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    return listed.is_object() && listed.contains("Parts") ? listed["Parts"].size() : 0;
  }
  std::vector<std::string> recorded() { return query(cache / "fmfs_files.db", "select path from PART_UPLOADS"); }
  // Waits until the service has the object with these bytes (an object put together from parts
  // has no MD5 for its tag: its bytes are fetched).
  bool arrives(const std::string& key, const std::string& data) {
    const fs::path out = temp.path() / "fetched";
    return eventually([&] {
      fs::remove(out);
      return keys().count(key) && client({"s3", "cp", "--quiet", "s3://" + container + "/" + key, out.string()}).status == 0 &&
             read_file(out) == data;
    }, 120s);
  }
};

TEST_F(MotoMount, AnUploadCutOffByAKillIsDroppedAtTheNextStart) {
  constexpr size_t kPiece = 1 << 20;
  auto write_big = [&](const std::string& name, const std::string& data) {
    const int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    for (size_t done = 0; done < data.size(); done += kPiece)
      EXPECT_EQ(::pwrite(fd, data.data() + done, kPiece, static_cast<off_t>(done)), static_cast<ssize_t>(kPiece));
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    return fd;
  };
  start();
  const std::string cut = random_bytes(40 * kPiece, 31);
  const int fd = write_big("cut", cut);
  ASSERT_TRUE(eventually([&] {
    const auto uploads = unfinished();
    return uploads.size() == 1 && parts_of(uploads[0].first, uploads[0].second) >= 2;
  }, 60s)) << output();
  EXPECT_EQ(recorded().size(), 1u);
  kill_process();
  ::close(fd);

  start();
  EXPECT_TRUE(arrives("cut", cut)) << output();
  EXPECT_TRUE(eventually([&] { return unfinished().empty(); }, 60s));
  EXPECT_TRUE(recorded().empty());

  const std::string finished = random_bytes(40 * kPiece, 32);
  ::close(write_big("finished", finished));
  EXPECT_TRUE(arrives("finished", finished)) << output();
  EXPECT_TRUE(unfinished().empty());
  EXPECT_TRUE(eventually([&] { return recorded().empty(); }, 30s));
  EXPECT_EQ(unmount(), 0) << output();
}

// What head-object shows of an object's settings: storage class, encryption and its key, user
// metadata, content type and the other content headers.
json object_settings(Drive& drive, const std::string& key) {
  const RunResult r = drive.client({"s3api", "head-object", "--bucket", drive.container, "--key", key, "--output", "json"});
  EXPECT_EQ(r.status, 0) << key << ": " << r.out;
  const json head = json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
  json out = json::object();
  if (!head.is_object()) return out;
  for (const char* field : {"StorageClass", "ServerSideEncryption", "SSEKMSKeyId", "Metadata", "ContentType",
                            "CacheControl", "ContentDisposition", "ContentEncoding", "ContentLanguage"}) {
    if (head.contains(field)) out[field] = head[field];
  }
  return out;
}

// An object put with `settings` (put-object options), then changed through the mount.
struct SettingsCase {
  std::string key, before;
  std::vector<std::string> settings;
  std::string after;  // appended when `rewritten` is false, else the whole new file
  bool rewritten = false;
};

// Each object of `cases`, changed through a mount of `drive`, keeps the settings head-object
// showed before; a new file keeps the drive's defaults.
void expect_settings_kept(Drive& drive, const std::vector<SettingsCase>& cases) {
  std::map<std::string, json> before;
  for (const SettingsCase& c : cases) {
    TempDir staging("settings");
    write_file(staging / "in", c.before);
    std::vector<std::string> put = {"s3api", "put-object", "--bucket", drive.container, "--key", c.key, "--body",
                                     (staging / "in").string()};
    put.insert(put.end(), c.settings.begin(), c.settings.end());
    const RunResult r = drive.client(put);
    ASSERT_EQ(r.status, 0) << r.out;
    before[c.key] = object_settings(drive, c.key);
    // The service keeps what was asked for, or this test shows nothing.
    ASSERT_FALSE(before[c.key].value("Metadata", json::object()).empty()) << before[c.key];
  }
  drive.start();
  for (const SettingsCase& c : cases) {
    const int fd = ::open(drive.at(c.key).c_str(), O_WRONLY | (c.rewritten ? O_TRUNC : O_APPEND));
    ASSERT_GE(fd, 0) << c.key << ": " << std::strerror(errno);
    constexpr size_t kPiece = 1 << 20;
    for (size_t done = 0; done < c.after.size(); done += kPiece) {
      const size_t n = std::min(kPiece, c.after.size() - done);
      ASSERT_EQ(::write(fd, c.after.data() + done, n), static_cast<ssize_t>(n)) << c.key;
    }
    ASSERT_EQ(::close(fd), 0) << c.key;
  }
  write_file(drive.at("new.txt"), "new\n");
  // The objects' bytes as the service holds them, fetched (a KMS-encrypted object's or one put
  // together from parts has no MD5 for its tag).
  const fs::path fetched = drive.temp.path() / "fetched";
  auto arrives = [&](const std::string& key, const std::string& data) {
    return eventually([&] {
      fs::remove(fetched);
      return drive.client({"s3", "cp", "--quiet", "s3://" + drive.container + "/" + key, fetched.string()}).status == 0 &&
             read_file(fetched) == data;
    }, 120s);
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(arrives(c.key, c.rewritten ? c.after : c.before + c.after)) << drive.output();
    EXPECT_EQ(object_settings(drive, c.key), before[c.key]);
    // An object put together from parts has a tag of its own ("...-N"), no MD5.
    if (c.rewritten) {
      EXPECT_NE(drive.objects(c.key)[c.key].find('-'), std::string::npos) << "not sent in parts";
    }
  }
  EXPECT_TRUE(arrives("new.txt", "new\n")) << drive.output();
  const json fresh = object_settings(drive, "new.txt");
  EXPECT_EQ(fresh.value("StorageClass", "STANDARD"), "STANDARD") << fresh;
  EXPECT_FALSE(fresh.contains("ServerSideEncryption")) << fresh;
  EXPECT_TRUE(fresh.value("Metadata", json::object()).empty()) << fresh;
  EXPECT_EQ(fresh.value("ContentType", ""), "text/plain") << fresh;
  EXPECT_EQ(drive.unmount(), 0) << drive.output();
}

// A file changed through the mount keeps what its object's settings set, as the service's own
// client reads them back: its storage class, its encryption (the service's keys, or a KMS key),
// user metadata, content type and the other content headers, whether the change goes up in one
// request or (a file written anew from empty) in parts while it is written.
TEST_F(MotoMount, AChangedFileKeepsItsObjectsSettings) {
  const RunResult made = client({"kms", "create-key", "--output", "json"});
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string kms_key = json::parse(made.out)["KeyMetadata"]["KeyId"];
  expect_settings_kept(*this, {
      {"notes.txt", "first line\n",
       {"--storage-class", "STANDARD_IA", "--server-side-encryption", "AES256", "--metadata", "owner=ops,stage=2",
        "--content-type", "text/x-notes", "--cache-control", "max-age=60", "--content-disposition",
        "attachment; filename=notes.txt", "--content-language", "de"},
       "second line\n"},
      {"sealed", "sealed\n",
       {"--storage-class", "ONEZONE_IA", "--server-side-encryption", "aws:kms", "--ssekms-key-id", kms_key,
        "--metadata", "k=v", "--content-type", "application/x-sealed", "--content-encoding", "identity"},
       "more\n"},
      {"large.bin", random_bytes(3 << 20, 41),
       {"--storage-class", "STANDARD_IA", "--server-side-encryption", "aws:kms", "--ssekms-key-id", kms_key,
        "--metadata", "k=v", "--content-type", "application/x-large"},
       random_bytes(20 << 20, 42), true},
  });
}

// The same on s3rver, which checks every request's signature: the metadata and content headers
// asked for again are signed with the request.
TEST_F(Mount, AChangedFileKeepsItsMetadataAndContentHeaders) {
  expect_settings_kept(*this, {
      {"notes.txt", "first line\n",
       {"--metadata", "owner=ops,stage=2", "--content-type", "text/x-notes", "--cache-control", "max-age=60",
        "--content-disposition", "attachment; filename=notes.txt"},
       "second line\n"},
  });
}

// A gate between a drive and its service that can be shut: while it is, the service cannot be
// reached at all (connections are refused). It can also hold what the service sends after a
// number of bytes, until it is released.
class Gate {
 public:
  ~Gate() { shut(); }
  void open(int wanted) {
    const fs::path out = dir.path() / ("gate" + std::to_string(++runs) + ".out");
    pid = spawn({"/usr/bin/python3", (source_dir() / "tests/fmfs/engine/tcp_gate.py").string(), std::to_string(wanted),
                 std::to_string(peer_port(peer)), (dir.path() / "hold").string()},
                out);
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && read_file(out).find('\n') != std::string::npos; }, 30s));
    port = std::stoi(read_file(out));
  }
  void shut() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  // From now on what the service sends stops after `bytes` more of it, until release().
  void hold_after(size_t bytes) {
    write_file(dir.path() / "hold.new", std::to_string(bytes));
    fs::rename(dir.path() / "hold.new", dir.path() / "hold");
  }
  void release() { fs::remove(dir.path() / "hold"); }
  // Opens the gate before the drive's service and points the drive at it.
  void put_before(Drive& drive) {
    peer = drive.s3_peer;
    open(0);
    drive.host = "http://localhost:" + std::to_string(port);
    fm::keychain::store(drive.host, drive.user, drive.secret);
    drive.use_name(drive.name);
  }
  // How many times the gate has stopped a connection so.
  size_t held() {
    const fs::path log = dir.path() / "hold.log";
    if (!fs::exists(log)) return 0;
    const std::string text = read_file(log);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  int port = 0;

 private:
  TempDir dir{"gate"};
  std::string peer;
  pid_t pid = -1;
  int runs = 0;
};

// With the service out of reach, a folder never listed is an error, not an empty folder, and so
// are bytes never fetched; once the service is back the drive finds it by itself (nothing is
// written meanwhile) and lists and reads again.
TEST_F(Mount, AnUnreachableServiceIsAnErrorAndTheDriveComesBack) {
  // "nest/" marks the folder: s3rver does not list a folder whose objects all lie deeper.
  ASSERT_TRUE(put("nest/", ""));
  ASSERT_TRUE(put("nest/far/file", "far bytes"));
  Gate gate;
  gate.put_before(*this);
  start();
  ASSERT_TRUE(fs::is_directory(at("nest"))) << output();  // the top folder was listed at the mount

  gate.shut();
  RunResult listing = run({"ls", at("nest").string()});
  EXPECT_NE(listing.status, 0) << listing.out;
  RunResult deeper = run({"ls", at("nest/far").string()});
  EXPECT_NE(deeper.status, 0) << deeper.out;

  gate.open(gate.port);
  EXPECT_TRUE(eventually([&] { return run({"ls", at("nest").string()}).out == "far\n"; }, 30s)) << output();
  EXPECT_EQ(read_file(at("nest/far/file")), "far bytes");
  EXPECT_EQ(unmount(), 0) << output();
}

// The kernel sends the reads of one file several at once and they may end in any order: a file
// read whole through the mount is then cached whole, and reads again (past the kernel's page
// cache) with the service out of reach.
TEST_F(Mount, AFileReadWholeIsCachedWholeWhateverOrderItsReadsEnd) {
  const std::string data = random_bytes(48 << 20, 41);
  ASSERT_TRUE(put("whole.bin", data));
  Gate gate;
  gate.put_before(*this);
  start();
  ASSERT_TRUE(read_file(at("whole.bin")) == data) << output();

  gate.shut();
  const int fd = ::open(at("whole.bin").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  constexpr size_t kChunk = 1 << 20;
  void* chunk = std::aligned_alloc(4096, kChunk);
  std::string again;
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, kChunk)) > 0) again.append(static_cast<char*>(chunk), static_cast<size_t>(n));
  const std::string failure = n < 0 ? std::strerror(errno) : "";
  std::free(chunk);
  ::close(fd);
  EXPECT_EQ(again.size(), data.size()) << failure << "\n" << output();
  EXPECT_TRUE(again == data);
  EXPECT_EQ(unmount(), 0) << output();
}

// A move still on its way when the terminal's report first sees it (the service's answers held
// meanwhile) is told once the service has made it, as a quicker one is.
TEST_F(Mount, AMoveFirstSeenOnItsWayIsTold) {
  ASSERT_TRUE(put("moves/", ""));
  ASSERT_TRUE(put("moves/slow", "slow bytes"));
  Gate gate;
  gate.put_before(*this);
  start();
  // Listed just now, the folder answers for the new name itself: the move needs no request.
  ASSERT_EQ(run({"ls", at("moves").string()}).out, "slow\n");
  const size_t before = gate.held();
  gate.hold_after(0);
  ASSERT_EQ(::rename(at("moves/slow").c_str(), at("moves/slow.2").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return gate.held() > before; }, 60s)) << output();
  std::this_thread::sleep_for(1s);  // several of the report's looks see the move on its way
  gate.release();
  EXPECT_TRUE(holds({{"moves/slow.2", "slow bytes"}}, {"moves/slow"})) << seen();
  EXPECT_TRUE(eventually([&] { return output().find("Renamed to /moves/slow.2") != std::string::npos; }, 60s))
      << output();
  EXPECT_EQ(unmount(), 0) << output();
}

// --- offline use, marked through the shell-integration server ---

// The shell client's side of a mount's shell-integration server, signed in with the token the
// mount announced ("<engine id>:FERRYMOUNT_START_FMSHELL:<port>:<token>").
class ShellClient {
 public:
  ~ShellClient() {
    if (fd >= 0) ::close(fd);
  }
  bool connect(const std::string& announcement) {
    const std::string key = "FERRYMOUNT_START_FMSHELL:";
    const size_t at = announcement.find(key);
    const size_t colon = at == std::string::npos ? at : announcement.find(':', at + key.size());
    if (colon == std::string::npos) return false;
    const int port = std::atoi(announcement.substr(at + key.size(), colon - at - key.size()).c_str());
    std::string token = announcement.substr(colon + 1);
    token.erase(token.find_last_not_of("\r\n") + 1);
    fd = connect_loopback(port);
    return fd >= 0 && send_line(token);
  }
  bool send(const std::string& command, const json& value) {
    return send_line(json{{"command", command}, {"value", value}}.dump());
  }
  // The icon the server gives the file now: 1 kept for offline use, 3 to be fetched for it, 2
  // neither; -1 without an answer. Messages the server sent before the question are passed over.
  int icon(const std::string& file) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    pending.clear();
    if (!send("getFileIconId", file)) return -1;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const json message = json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        if (message.is_object() && message.value("command", "") == "setFileIcons" && message["value"].contains(file)) {
          return message["value"][file].get<int>();
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return -1;
      pending.append(buffer, static_cast<size_t>(n));
    }
    return -1;
  }

 private:
  bool send_line(const std::string& text) {
    const std::string line = text + "\n";
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  int fd = -1;
  std::string pending;
};

// A drive mounted behind a gate, with its shell-integration server on and a client signed in.
class ShellMount : public Mount {
 protected:
  void start_with_shell() {
    gate.put_before(*this);
    const fs::path announcement = temp.path() / "shell";
    program = {std::getenv("FM_SHELL_MOUNT"), name, announcement.string()};
    start();
    ASSERT_TRUE(eventually([&] { return fs::exists(announcement); }, 30s)) << output();
    ASSERT_TRUE(shell.connect(read_file(announcement)));
  }
  std::string shell_path(const std::string& rel) const { return point + "/" + rel; }
  // Marks the file for offline use with the gate set to hold the fetch after 7.5 MB of it, and
  // returns once the fetch is held there.
  void hold_fetch_of(const std::string& rel) {
    const size_t before = gate.held();
    gate.hold_after(7500000);
    ASSERT_TRUE(shell.send("setSyncStateOffline", {{"files", {shell_path(rel)}}}));
    ASSERT_TRUE(eventually([&] { return gate.held() > before; }, 60s)) << output();
  }
  // Waits until the service holds the key with these bytes, as its own client fetches them.
  bool service_has(const std::string& key, const std::string& data) {
    const fs::path out = temp.path() / "fetched";
    return eventually([&] {
      fs::remove(out);
      return client({"s3", "cp", "--quiet", "s3://" + container + "/" + key, out.string()}).status == 0 &&
             read_file(out) == data;
    }, 120s);
  }
  size_t idle_reports() {
    const std::string out = output();
    size_t n = 0;
    for (size_t at = out.find("FERRYMOUNT_INACTIVE"); at != std::string::npos; at = out.find("FERRYMOUNT_INACTIVE", at + 1)) ++n;
    return n;
  }

  Gate gate;
  ShellClient shell;
};

// A file written while it is fetched for offline use keeps what was written, and the service gets
// it whole: written anew, and written into (read whole before, so that the write itself needs
// nothing from the service while the fetch is held).
TEST_F(ShellMount, AWriteDuringAnOfflineFetchWins) {
  const std::string old = random_bytes(64 << 20, 51);
  const std::string written = "fourteen bytes";
  std::string patched = old;
  patched.replace(0, written.size(), written);
  ASSERT_TRUE(put("anew.bin", old));
  ASSERT_TRUE(put("into.bin", old));
  start_with_shell();
  ASSERT_TRUE(read_file(at("into.bin")) == old);
  struct Case {
    std::string name;
    int flags;
    std::string expected;
  };
  for (const Case& c : {Case{"anew.bin", O_TRUNC, written}, Case{"into.bin", 0, patched}}) {
    SCOPED_TRACE(c.name);
    hold_fetch_of(c.name);
    const int fd = ::open(at(c.name).c_str(), O_WRONLY | c.flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    gate.release();
    EXPECT_TRUE(service_has(c.name, c.expected)) << output();
    const std::string shown = read_file(at(c.name));
    EXPECT_EQ(shown.size(), c.expected.size());
    EXPECT_TRUE(shown == c.expected);
  }
  EXPECT_EQ(unmount(), 0) << output();
}

// The user's last choice holds: a file unmarked while it is fetched for offline use stays
// unmarked once the fetch is over, and still reads whole.
TEST_F(ShellMount, AnUnmarkDuringAnOfflineFetchHolds) {
  const std::string data = random_bytes(64 << 20, 52);
  ASSERT_TRUE(put("big.bin", data));
  start_with_shell();
  hold_fetch_of("big.bin");
  const size_t idle = idle_reports();
  ASSERT_TRUE(shell.send("setSyncStateOnline", {{"files", {shell_path("big.bin")}}}));
  // The server answers one line after the other: this answer follows the unmark.
  EXPECT_EQ(shell.icon(shell_path("big.bin")), 2);
  gate.release();
  ASSERT_TRUE(eventually([&] { return idle_reports() > idle; }, 120s)) << output();
  EXPECT_EQ(shell.icon(shell_path("big.bin")), 2);
  EXPECT_TRUE(read_file(at("big.bin")) == data);
  EXPECT_TRUE(service_has("big.bin", data));
  EXPECT_EQ(unmount(), 0) << output();
}

// The same, on moto, which keeps an object's storage class and encryption.
class MotoShellMount : public ShellMount {
 protected:
  void SetUp() override {
    s3_peer = "moto";
    ShellMount::SetUp();
  }
};

// One file through a day of use, two folders below the drive's top: kept for offline use and
// written into while it is fetched, moved, then saved over by a shell's ">". After each step the
// service's own client finds what was written, under the name it was given, with the storage
// class, encryption, metadata and content type the object had.
TEST_F(MotoShellMount, AKeptFileWrittenMovedAndSavedOverKeepsItsBytesAndSettings) {
  const std::string old = random_bytes(16 << 20, 53);
  const std::string written = "fourteen bytes";
  std::string patched = old;
  patched.replace(0, written.size(), written);
  ASSERT_TRUE(put("deep/", ""));
  ASSERT_TRUE(put("deep/er/", ""));
  TempDir staging("day");
  write_file(staging.path() / "in", old);
  const RunResult made = client({"s3api", "put-object", "--bucket", container, "--key", "deep/er/report.bin", "--body",
                                 (staging.path() / "in").string(), "--storage-class", "STANDARD_IA",
                                 "--server-side-encryption", "AES256", "--metadata", "owner=ops", "--content-type",
                                 "application/x-report"});
  ASSERT_EQ(made.status, 0) << made.out;
  const json settings = object_settings(*this, "deep/er/report.bin");
  ASSERT_EQ(settings.value("StorageClass", ""), "STANDARD_IA") << settings;
  ASSERT_EQ(settings.value("ServerSideEncryption", ""), "AES256") << settings;

  start_with_shell();
  ASSERT_TRUE(read_file(at("deep/er/report.bin")) == old);
  hold_fetch_of("deep/er/report.bin");
  const int fd = ::open(at("deep/er/report.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  gate.release();
  EXPECT_TRUE(service_has("deep/er/report.bin", patched)) << output();
  EXPECT_EQ(object_settings(*this, "deep/er/report.bin"), settings);

  ASSERT_EQ(::rename(at("deep/er/report.bin").c_str(), at("deep/er/final.bin").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(service_has("deep/er/final.bin", patched)) << output();
  EXPECT_TRUE(holds({}, {"deep/er/report.bin"})) << seen();
  EXPECT_EQ(object_settings(*this, "deep/er/final.bin"), settings);

  const RunResult saved = run({"sh", "-c", "printf 'saved by the shell' > \"$0\"", at("deep/er/final.bin").string()});
  ASSERT_EQ(saved.status, 0) << saved.out;
  EXPECT_TRUE(service_has("deep/er/final.bin", "saved by the shell")) << output();
  EXPECT_EQ(object_settings(*this, "deep/er/final.bin"), settings);
  EXPECT_EQ(read_file(at("deep/er/final.bin")), "saved by the shell");
  EXPECT_EQ(unmount(), 0) << output();
}

// A mount that reads and writes three times its cache limit: once the changes are sent the cache
// holds no more than its limit, no write waits for room, and every change reaches the service.
TEST_F(Mount, TheCacheStaysWithinItsLimitAndLosesNoChange) {
  constexpr size_t kLimit = 4 << 20;
  constexpr size_t kFile = 1 << 20;
  constexpr int kFiles = 3 * kLimit / kFile;
  record_extra = {{"cacheSize", std::to_string(kLimit)}};
  use_name(name);
  std::map<std::string, std::string> read, written;
  for (int i = 0; i < kFiles; ++i) {
    read["read/r" + std::to_string(i)] = random_bytes(kFile, 100 + i);
    written["w" + std::to_string(i)] = random_bytes(kFile, 200 + i);
  }
  for (const auto& [key, data] : read) ASSERT_TRUE(put(key, data));
  start();
  // The bytes the cache folder holds in cache files (named by 10 upper-case hex digits).
  auto cached = [&] {
    uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(cache)) {
      const std::string file = entry.path().filename().string();
      if (entry.is_regular_file() && file.size() == 10 &&
          file.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
        bytes += entry.file_size();
      }
    }
    return bytes;
  };

  const auto began = std::chrono::steady_clock::now();
  for (const auto& [key, data] : written) write_file(at(key), data);
  const auto took = std::chrono::steady_clock::now() - began;
  for (const auto& [key, data] : read) EXPECT_TRUE(read_file(at(key)) == data) << key;
  EXPECT_TRUE(holds(written)) << seen();
  EXPECT_TRUE(eventually([&] { return cached() <= kLimit; }, 30s)) << cached() << " bytes cached";
  // What was dropped comes back from the service.
  for (const auto& [key, data] : written) {
    const std::string got = read_file(at(key));
    size_t diff = 0;
    while (diff < got.size() && diff < data.size() && got[diff] == data[diff]) ++diff;
    EXPECT_TRUE(got == data) << key << " size " << got.size() << " differs at " << diff << "\n" << output();
  }
  for (const auto& [key, data] : read) EXPECT_TRUE(read_file(at(key)) == data) << key;
  EXPECT_TRUE(eventually([&] { return cached() <= kLimit; }, 30s)) << cached() << " bytes cached";
  std::cout << "wrote " << kFiles * kFile / 1048576 << " MiB in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(unmount(), 0) << output();
}

}  // namespace
}  // namespace fmtest
