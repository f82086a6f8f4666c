// The service host without a mount (the harness): the real host core loads the test extension and
// the tests drive it through the same path operations the mount uses.
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fileprovider/host.h"
#include "support/test_support.h"

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fp::Domain kDomain{"com.ferrymount.Ferrymount.FileProvider", ""};

json file(const std::string& id, const std::string& parent, const std::string& name, const std::string& data = "") {
  return {{"id", id}, {"parent", parent}, {"name", name}, {"data", data}};
}
json folder(const std::string& id, const std::string& parent, const std::string& name) {
  return {{"id", id}, {"parent", parent}, {"name", name}, {"folder", true}};
}

class HostHarness : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"fphost"};
  fmtest::ScopedEnv env;
  std::shared_ptr<fp::Host> host;
  std::shared_ptr<fp::DomainHost> domain;
  // Every listing and attribute goes to the extension unless a test says otherwise.
  std::chrono::milliseconds listing_ttl{0};
  std::chrono::milliseconds listed_attribute_ttl{0};

  void start(json items, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fmtest::write_file(dir / "tree.json", json{{"root_caps", 1}, {"items", items}}.dump());
    env.set("FM_TEST_PLUGIN_TREE", (dir / "tree.json").string());
    env.set("FM_TEST_PLUGIN_LOG", (dir / "journal").string());
    launch(timeout);
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::add(kDomain, [&](std::optional<fp::Error> e) { added.set_value(e); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    domain = host->domain(kDomain.identifier);
    ASSERT_TRUE(domain);
  }

  void launch(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fp::HostOptions o;
    o.plugin = FM_TEST_PLUGIN;
    o.state_file = dir / "state" / "domains.json";
    o.operation_timeout = timeout;
    o.attribute_ttl = std::chrono::milliseconds(0);
    o.listing_ttl = listing_ttl;
    o.listed_attribute_ttl = listed_attribute_ttl;
    o.page_size = 200;
    const fs::path mount = dir / "mnt";
    o.mount_point = [mount](const fp::Domain&) { return mount; };
    host = fp::Host::create(o);
    host->start();
  }

  void TearDown() override {
    if (host) host->stop();
  }

  std::vector<json> journal(const std::string& call) {
    std::vector<json> out;
    std::ifstream in(dir / "journal");
    std::string line;
    while (std::getline(in, line)) {
      // Entries holding large contents are read only when asked for.
      if (line.find('"' + call + '"') == std::string::npos) continue;
      json j = json::parse(line);
      if (j["call"] == call) out.push_back(std::move(j));
    }
    return out;
  }

  std::set<std::string> names(const std::string& path) {
    std::vector<fp::DirEntry> entries;
    EXPECT_EQ(domain->readdir(path, &entries), 0) << path;
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.name);
    EXPECT_EQ(out.size(), entries.size()) << "duplicate names in " << path;
    return out;
  }

  std::string read_all(const std::string& path) {
    std::uint64_t h;
    if (const int r = domain->open(path, O_RDONLY, &h); r < 0) return "error " + std::to_string(-r);
    std::string out(4096, '\0');
    const long n = domain->read(h, out.data(), out.size(), 0);
    domain->release(h);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  void remote(const json& op) {
    void* lib = dlopen(FM_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(lib);
    auto fn = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "fmTestPluginRemote"));
    ASSERT_TRUE(fn);
    fn(op.dump().c_str());
    dlclose(lib);
  }
};

TEST_F(HostHarness, ListingFollowsEveryPageAndShowsValidUniqueNames) {
  json items = {folder("big", "root", "Big"), folder("w", "root", "Work"), file("d1", "w", "dup"),
                file("d2", "w", "dup"), file("s", "w", "a/b"), file("dot", "w", ".."),
                file("long", "w", std::string(300, 'x'))};
  for (int i = 0; i < 450; ++i) items.push_back(file("f" + std::to_string(i), "big", "file" + std::to_string(i)));
  start(items);

  EXPECT_EQ(names("/"), (std::set<std::string>{"Big", "Work"}));
  EXPECT_EQ(names("/Big").size(), 450u);
  std::vector<int> offsets;
  for (const auto& j : journal("enumerateItems")) {
    if (j["container"] == "big") offsets.push_back(j["offset"]);
  }
  EXPECT_EQ(offsets, (std::vector<int>{0, 200, 400}));  // the host's page size is 200
  // All but the working set's and Big's, kept to read Big's changes on after the next pass.
  EXPECT_EQ(journal("invalidateEnumerator").size(), journal("enumerator").size() - 2);

  EXPECT_EQ(names("/Work"), (std::set<std::string>{"dup", "dup (2)", "a_b", "_..", std::string(255, 'x')}));
  fp::Attributes a;
  EXPECT_EQ(domain->getattr("/Work/a_b", &a), 0);
  EXPECT_EQ(domain->getattr("/Work/nothing", &a), -ENOENT);
  EXPECT_EQ(domain->getattr("/Work/dup/x", &a), -ENOTDIR);
}

TEST_F(HostHarness, CompletionsInsideTheCallOrTwiceAreTakenOnce) {
  json sync_folder = folder("sf", "root", "SyncFolder");
  sync_folder["behaviour"] = "sync";
  json double_folder = folder("df", "root", "DoubleFolder");
  double_folder["behaviour"] = "double";
  json a = file("a", "sf", "a.txt", "inside");
  a["behaviour"] = "sync";
  json b = file("b", "df", "b.txt", "twice");
  b["behaviour"] = "double";
  start({sync_folder, double_folder, a, b});

  EXPECT_EQ(names("/SyncFolder"), std::set<std::string>{"a.txt"});
  EXPECT_EQ(names("/DoubleFolder"), std::set<std::string>{"b.txt"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_all("/SyncFolder/a.txt"), "inside");
    EXPECT_EQ(read_all("/DoubleFolder/b.txt"), "twice");
    fp::Attributes attrs;
    EXPECT_EQ(domain->getattr("/DoubleFolder/b.txt", &attrs), 0);
    EXPECT_EQ(attrs.size, 5u);
  }
  // The late second completions arrive after the host moved on.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(names("/DoubleFolder"), std::set<std::string>{"b.txt"});
}

TEST_F(HostHarness, AnExtensionThatNeverAnswersFailsOnlyThatOperation) {
  json slow = folder("slow", "root", "Slow");
  slow["behaviour"] = "hang";
  json stuck = file("stuck", "w", "stuck.txt", "never");
  stuck["behaviour"] = "hang";
  start({slow, folder("w", "root", "Work"), stuck, file("ok", "w", "ok.txt", "fine")}, std::chrono::milliseconds(1500));

  std::atomic<bool> slow_done{false};
  auto listing = std::async(std::launch::async, [&] {
    std::vector<fp::DirEntry> entries;
    const int r = domain->readdir("/Slow", &entries);
    slow_done = true;
    return r;
  });
  // Meanwhile another folder answers.
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"ok.txt", "stuck.txt"}));
  EXPECT_EQ(read_all("/Work/ok.txt"), "fine");
  EXPECT_FALSE(slow_done);
  EXPECT_EQ(listing.get(), -ETIMEDOUT);
  fp::Attributes attrs;
  EXPECT_EQ(domain->getattr("/Work/stuck.txt", &attrs), -ETIMEDOUT);
}

TEST_F(HostHarness, HandedOverContentsMustBeARegularFileAndOnlyOwnFilesAreMoved) {
  json link = file("link", "w", "link.txt", "via a link");
  link["handover"] = "link";
  json outside = file("out", "w", "outside.txt", "from elsewhere");
  outside["handover"] = "outside";
  json own = file("own", "w", "own.txt", "in a folder of its own");
  own["handover"] = "folder";
  start({folder("w", "root", "Work"), link, outside, own});
  EXPECT_EQ(read_all("/Work/link.txt"), "error " + std::to_string(EIO));
  EXPECT_EQ(read_all("/Work/outside.txt"), "from elsewhere");
  // The folders a fetch made for its file go once the file is taken.
  EXPECT_EQ(read_all("/Work/own.txt"), "in a folder of its own");
  for (const auto& e : fs::directory_iterator(domain->temporary_directory())) {
    EXPECT_NE(e.path().filename().string().rfind("fetch-folder-", 0), 0u) << e.path();
  }
  // A file outside the temporary folder is copied, never taken away.
  int left = 0;
  for (const auto& e : fs::directory_iterator(domain->temporary_directory().parent_path())) {
    left += e.path().filename().string().rfind("outside-", 0) == 0;
  }
  EXPECT_EQ(left, 1);
}

TEST_F(HostHarness, AReaderStartsOnTheFirstBytesWhileTheRestArrives) {
  json whole = file("whole", "w", "whole.bin", "first half|second half");
  whole["handover"] = "stream";
  json broken = file("broken", "w", "broken.bin", "kept bytes|never sent");
  broken["handover"] = "stream";
  start({folder("w", "root", "Work"), whole, broken});
  struct Case {
    const char* path;
    bool ok;               // how the fetch ends
    long rest;             // what a read past the first half then gives
  } cases[] = {{"/Work/whole.bin", true, 11}, {"/Work/broken.bin", false, -EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::uint64_t h;
    // The open returns with half the file there: the fetch has not completed.
    ASSERT_EQ(domain->open(c.path, O_RDONLY, &h), 0);
    std::string buf(32, '\0');
    ASSERT_EQ(domain->read(h, buf.data(), 5, 0), 5);
    EXPECT_EQ(buf.substr(0, 5), std::string(c.path).find("whole") != std::string::npos ? "first" : "kept ");
    // A read of bytes not there yet waits for them.
    std::atomic<bool> returned{false};
    auto rest = std::async(std::launch::async, [&] {
      const long n = domain->read(h, buf.data() + 16, 16, 11);
      returned = true;
      return n;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    remote({{"op", "finish"}, {"ok", c.ok}});
    EXPECT_EQ(rest.get(), c.rest);
    if (c.ok) {
      EXPECT_EQ(buf.substr(16, 11), "second half");
    }
    EXPECT_EQ(domain->release(h), 0);
  }
  // The finished file is kept: a second reader needs no fetch. The failed one is fetched again.
  EXPECT_EQ(read_all("/Work/whole.bin"), "first half|second half");
  EXPECT_EQ(journal("fetchContents").size(), 2u);
  std::uint64_t h;
  ASSERT_EQ(domain->open("/Work/broken.bin", O_RDONLY, &h), 0);
  EXPECT_EQ(journal("fetchContents").size(), 3u);
  remote({{"op", "finish"}, {"ok", true}});
  std::string buf(32, '\0');
  EXPECT_EQ(domain->read(h, buf.data(), buf.size(), 0), 21);
  EXPECT_EQ(buf.substr(0, 21), "kept bytes|never sent");
  domain->release(h);
}

// A file unlinked while open is described by its handle (the kernel asks so, with no path): a
// reader's by what it reads, a writer's by what it has written.
TEST_F(HostHarness, AnOpenFileWhoseNameIsGoneIsDescribedByItsHandle) {
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "ten bytes!")});
  std::uint64_t reader, writer;
  ASSERT_EQ(domain->open("/Work/a.txt", O_RDONLY, &reader), 0);
  ASSERT_EQ(domain->create("/Work/new.txt", 0644, O_WRONLY, &writer), 0);
  ASSERT_EQ(domain->write(writer, "12345", 5, 0), 5);
  fp::Attributes attrs;
  ASSERT_EQ(domain->fgetattr(reader, &attrs), 0);
  EXPECT_EQ(attrs.size, 10u);
  EXPECT_TRUE(S_ISREG(attrs.mode));
  ASSERT_EQ(domain->fgetattr(writer, &attrs), 0);
  EXPECT_EQ(attrs.size, 5u);

  ASSERT_EQ(domain->unlink("/Work/a.txt"), 0);
  ASSERT_EQ(domain->fgetattr(reader, &attrs), 0);
  EXPECT_EQ(attrs.size, 10u);
  EXPECT_EQ(attrs.nlink, 0u);
  std::string buf(16, '\0');
  EXPECT_EQ(domain->read(reader, buf.data(), buf.size(), 0), 10);
  EXPECT_EQ(domain->release(reader), 0);
  EXPECT_EQ(domain->fgetattr(reader, &attrs), -EBADF);
  EXPECT_EQ(domain->release(writer), 0);
}

// The kernel keeps its pages of a file for a reader only when that reader opens the very
// contents an earlier reader opened, with no writer since: after a write, or with a writer at work,
// it reads them anew.
TEST_F(HostHarness, CachedPagesOfAFileAreKeptOnlyForContentsReadBefore) {
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "ten bytes!")});
  auto reader_keeps = [&] {
    std::uint64_t h;
    EXPECT_EQ(domain->open("/Work/a.txt", O_RDONLY, &h), 0);
    const bool kept = domain->cache_valid(h);
    EXPECT_EQ(domain->release(h), 0);
    return kept;
  };
  EXPECT_FALSE(reader_keeps());  // nothing was read before
  EXPECT_TRUE(reader_keeps());
  EXPECT_TRUE(reader_keeps());

  std::uint64_t w;
  ASSERT_EQ(domain->open("/Work/a.txt", O_RDWR, &w), 0);
  EXPECT_FALSE(reader_keeps());  // a writer at work
  ASSERT_EQ(domain->write(w, "TEN", 3, 0), 3);
  ASSERT_EQ(domain->release(w), 0);
  EXPECT_FALSE(reader_keeps());
  EXPECT_TRUE(reader_keeps());
  std::string buf(16, '\0');
  std::uint64_t r;
  ASSERT_EQ(domain->open("/Work/a.txt", O_RDONLY, &r), 0);
  EXPECT_EQ(domain->read(r, buf.data(), buf.size(), 0), 10);
  EXPECT_EQ(buf.substr(0, 10), "TEN bytes!");
  EXPECT_EQ(domain->release(r), 0);

  // A writer that came and went without writing still had the kernel's pages.
  ASSERT_EQ(domain->open("/Work/a.txt", O_WRONLY, &w), 0);
  ASSERT_EQ(domain->release(w), 0);
  EXPECT_FALSE(reader_keeps());
}

TEST_F(HostHarness, ARecentListingIsShownFromTheTableWithWhatChangedSince) {
  listing_ttl = std::chrono::hours(1);
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "A"), file("b", "w", "b.txt", "B")});
  auto listings = [&] {
    int n = 0;
    for (const auto& j : journal("enumerateItems")) n += j["container"] == "w";
    return n;
  };
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"a.txt", "b.txt"}));
  // Neither the listing nor its items' attributes are asked for again.
  remote({{"op", "add"}, {"item", file("quiet", "w", "quiet.txt", "Q")}});
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"a.txt", "b.txt"}));
  fp::Attributes attrs;
  EXPECT_EQ(domain->getattr("/Work/a.txt", &attrs), 0);
  EXPECT_EQ(attrs.size, 1u);
  EXPECT_EQ(listings(), 1);
  for (const auto& j : journal("item")) EXPECT_NE(j["id"], "a");

  // What the mount changed and what a change pass reports are shown meanwhile.
  std::uint64_t h;
  ASSERT_EQ(domain->create("/Work/made.txt", 0644, O_WRONLY, &h), 0);
  ASSERT_EQ(domain->release(h), 0);
  EXPECT_EQ(domain->unlink("/Work/a.txt"), 0);
  remote({{"op", "delete"}, {"id", "b"}});
  std::promise<std::optional<fp::Error>> signalled;
  fp::Manager::for_domain(kDomain)->signal_enumerator(fp::ItemIdentifier::working_set,
                                                      [&](std::optional<fp::Error> e) { signalled.set_value(e); });
  ASSERT_EQ(signalled.get_future().get(), std::nullopt);
  domain->wait_for_signals();
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"made.txt", "quiet.txt"}));
}

TEST_F(HostHarness, ChildrenKeepWhatTheirListingSaidWhileTheFolderIsListedAgainEachTime) {
  listed_attribute_ttl = std::chrono::hours(1);  // listing_ttl stays 0: every look at the folder lists it
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "A"), file("b", "w", "b.txt", "B")});
  auto asked_for = [&](const std::string& id) {
    int n = 0;
    for (const auto& j : journal("item")) n += j["id"] == id;
    return n;
  };
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"a.txt", "b.txt"}));
  remote({{"op", "add"}, {"item", file("a", "w", "a.txt", "changed elsewhere")}});
  // Looking at each child after the listing asks the extension for none of them.
  fp::Attributes attrs;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(domain->getattr("/Work/a.txt", &attrs), 0);
    EXPECT_EQ(attrs.size, 1u);
    ASSERT_EQ(domain->getattr("/Work/b.txt", &attrs), 0);
  }
  EXPECT_EQ(asked_for("a") + asked_for("b"), 0);

  // The next look at the folder lists it again, and its children follow that listing.
  remote({{"op", "delete"}, {"id", "b"}});
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"a.txt"}));
  ASSERT_EQ(domain->getattr("/Work/a.txt", &attrs), 0);
  EXPECT_EQ(attrs.size, 17u);
  EXPECT_EQ(domain->getattr("/Work/b.txt", &attrs), -ENOENT);
  EXPECT_EQ(asked_for("a"), 0);
}

TEST_F(HostHarness, WorkingSetSignalAppliesRemoteChanges) {
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "A"), file("b", "w", "b.txt", "B"),
         file("c", "w", "c.txt", "C")});
  names("/Work");
  EXPECT_EQ(read_all("/Work/a.txt"), "A");

  remote({{"op", "add"}, {"item", file("n", "w", "new.txt", "N")}});
  remote({{"op", "rename"}, {"id", "b"}, {"name", "b2.txt"}});
  remote({{"op", "delete"}, {"id", "c"}});
  remote({{"op", "add"}, {"item", file("a", "w", "a.txt", "changed elsewhere")}});
  std::promise<std::optional<fp::Error>> signalled;
  fp::Manager::for_domain(kDomain)->signal_enumerator(fp::ItemIdentifier::working_set,
                                                      [&](std::optional<fp::Error> e) { signalled.set_value(e); });
  ASSERT_EQ(signalled.get_future().get(), std::nullopt);
  domain->wait_for_signals();

  // The table alone (no listing) shows the changes.
  EXPECT_EQ(domain->identifier_at("/Work/new.txt"), fp::ItemIdentifier("n"));
  EXPECT_EQ(domain->identifier_at("/Work/b2.txt"), fp::ItemIdentifier("b"));
  EXPECT_EQ(domain->identifier_at("/Work/b.txt"), std::nullopt);
  EXPECT_EQ(domain->identifier_at("/Work/c.txt"), std::nullopt);
  // Changed contents are fetched again.
  EXPECT_EQ(read_all("/Work/a.txt"), "changed elsewhere");
  std::vector<int> anchors;
  for (const auto& j : journal("enumerateChanges")) anchors.push_back(j["anchor"]);
  EXPECT_EQ(anchors, (std::vector<int>{0, 1, 2, 3}));  // followed "more coming" from the anchor taken at start

  // A second pass, after an error is reported resolved, starts where the first ended.
  remote({{"op", "delete"}, {"id", "n"}});
  ASSERT_EQ(host->signal_error_resolved(kDomain.identifier, fp::Error::file_provider(fp::fp_error::server_unreachable)),
            std::nullopt);
  domain->wait_for_signals();
  EXPECT_EQ(domain->identifier_at("/Work/new.txt"), std::nullopt);
  EXPECT_EQ(journal("enumerateChanges").back()["anchor"], 4);
}

TEST_F(HostHarness, AWorkingSetPassWaitsForTheRunningDownload) {
  json big = file("big", "w", "big.bin", "first half|second half");
  big["handover"] = "stream";
  start({folder("w", "root", "Work"), big, file("a", "w", "a.txt", "A")});
  names("/Work");
  std::uint64_t h;
  ASSERT_EQ(domain->open("/Work/big.bin", O_RDONLY, &h), 0);
  remote({{"op", "delete"}, {"id", "a"}});
  const auto passes_before = journal("enumerateChanges").size();
  ASSERT_EQ(host->signal_enumerator(kDomain.identifier, fp::ItemIdentifier::working_set), std::nullopt);
  // The pass does not list beside the transfer; the reader gets its bytes meanwhile.
  std::string buf(32, '\0');
  EXPECT_EQ(domain->read(h, buf.data(), 5, 0), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(journal("enumerateChanges").size(), passes_before);
  EXPECT_TRUE(domain->identifier_at("/Work/a.txt"));
  // Once the download ends, the pass runs and brings the change in.
  remote({{"op", "finish"}, {"ok", true}});
  domain->wait_for_signals();
  EXPECT_GT(journal("enumerateChanges").size(), passes_before);
  EXPECT_EQ(domain->identifier_at("/Work/a.txt"), std::nullopt);
  EXPECT_EQ(domain->read(h, buf.data(), buf.size(), 0), 22);
  EXPECT_EQ(domain->release(h), 0);
}

TEST_F(HostHarness, AFileCreatedWhileItsFolderIsListedStays) {
  json late = folder("l", "root", "Late");
  late["behaviour"] = "late";
  start({late, file("old", "l", "old.txt", "O")});
  EXPECT_EQ(names("/Late"), std::set<std::string>{"old.txt"});

  // A listing asked before the creation answers after it, without the new file; what the folder
  // then shows keeps it.
  auto listing = std::async(std::launch::async, [&] { return names("/Late"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::uint64_t h;
  ASSERT_EQ(domain->create("/Late/new.txt", 0644, O_WRONLY | O_CREAT, &h), 0);
  ASSERT_EQ(domain->write(h, "new", 3, 0), 3);
  ASSERT_EQ(domain->release(h), 0);
  ASSERT_EQ(journal("createItem").size(), 1u);
  EXPECT_EQ(listing.get(), (std::set<std::string>{"new.txt", "old.txt"}));

  EXPECT_TRUE(domain->identifier_at("/Late/new.txt")) << "the older listing dropped the new file";
  EXPECT_EQ(read_all("/Late/new.txt"), "new");
  EXPECT_EQ(names("/Late"), (std::set<std::string>{"new.txt", "old.txt"}));
}

// A listing asked before a file was written over and answered after the writer's last close
// describes the file as it was: what the mount shows of the file then is what was written. The
// writer goes as a shell's ">" does, whose first close (of a duplicate) comes before the write and
// hands the emptied file over; the listing is asked in between.
TEST_F(HostHarness, AListingAskedBeforeAWriteDoesNotUndoIt) {
  listed_attribute_ttl = std::chrono::seconds(60);  // what a listing said answers for the file
  json late = folder("l", "root", "Late");
  late["behaviour"] = "late";
  start({late, file("f", "l", "f.txt", "old")});
  EXPECT_EQ(names("/Late"), std::set<std::string>{"f.txt"});

  std::uint64_t h;
  ASSERT_EQ(domain->open("/Late/f.txt", O_WRONLY | O_TRUNC, &h), 0);
  ASSERT_EQ(domain->flush(h), 0);
  auto listing = std::async(std::launch::async, [&] { return names("/Late"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string bytes = "redirected\n";
  ASSERT_EQ(domain->write(h, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size()));
  ASSERT_EQ(domain->flush(h), 0);
  ASSERT_EQ(domain->release(h), 0);
  ASSERT_EQ(journal("modifyItem").size(), 2u);
  EXPECT_EQ(listing.get(), std::set<std::string>{"f.txt"});

  fp::Attributes a;
  ASSERT_EQ(domain->getattr("/Late/f.txt", &a), 0);
  EXPECT_EQ(a.size, bytes.size()) << "the file has the size the listing saw";
  EXPECT_EQ(read_all("/Late/f.txt"), bytes);
}

// Changes the extension could not take (its service away) outlive a restart of the host and are
// sent once it takes them; whatever else an earlier run left in the store goes.
TEST_F(HostHarness, KeptChangesOutliveARestartAndLeftoversGo) {
  const json away = {{"domain", fp::file_provider_error_domain}, {"code", fp::fp_error::server_unreachable}};
  json work = folder("w", "root", "Work"), old = file("o", "w", "old.txt", "old");
  work["error"] = away;
  old["error"] = away;
  start({work, old});
  std::uint64_t h;
  ASSERT_EQ(domain->create("/Work/new.txt", 0644, O_RDWR | O_CREAT, &h), 0);
  ASSERT_EQ(domain->write(h, "new", 3, 0), 3);
  ASSERT_EQ(domain->release(h), 0);
  ASSERT_EQ(domain->open("/Work/old.txt", O_WRONLY | O_TRUNC, &h), 0);
  ASSERT_EQ(domain->write(h, "changed", 7, 0), 7);
  ASSERT_EQ(domain->release(h), 0);
  // What a run stopped mid-write leaves: a staged copy, and a file in the kept folder that its
  // list of kept changes never named.
  const fs::path store = dir / "state" / "domains" / kDomain.identifier;
  fmtest::write_file(store / "staging" / "w7", "half written");
  fmtest::write_file(store / "kept" / "k99", "never kept");

  host->stop();
  domain.reset();
  host.reset();
  const std::size_t created = journal("createItem").size(), modified = journal("modifyItem").size();
  ASSERT_GE(created, 1u);
  ASSERT_GE(modified, 1u);
  // The service is back.
  fmtest::write_file(dir / "tree.json",
                     json{{"root_caps", 1}, {"items", {folder("w", "root", "Work"), file("o", "w", "old.txt", "old")}}}
                         .dump());
  launch();
  domain = host->domain(kDomain.identifier);
  ASSERT_TRUE(domain);
  EXPECT_FALSE(fs::exists(store / "staging" / "w7"));
  EXPECT_FALSE(fs::exists(store / "kept" / "k99"));
  EXPECT_EQ(read_all("/Work/new.txt"), "new");
  EXPECT_EQ(read_all("/Work/old.txt"), "changed");
  ASSERT_TRUE(fmtest::eventually(
      [&] { return journal("createItem").size() > created && journal("modifyItem").size() > modified; }));
  EXPECT_EQ(journal("createItem").back()["data"], "new");
  EXPECT_EQ(journal("createItem").back()["parent"], "w");
  EXPECT_EQ(journal("modifyItem").back()["data"], "changed");
  EXPECT_EQ(journal("modifyItem").back()["id"], "o");
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"new.txt", "old.txt"}));
  EXPECT_EQ(read_all("/Work/new.txt"), "new");
  // Taken: nothing is kept any more, so a later start has nothing to send again.
  EXPECT_TRUE(fmtest::eventually([&] {
    return std::distance(fs::directory_iterator(store / "kept"), fs::directory_iterator()) == 1 &&
           json::parse(fmtest::read_file(store / "kept" / "kept.json"), nullptr, false).value("kept", json{1}).empty();
  })) << fmtest::read_file(store / "kept" / "kept.json");
}

// New files closed before the host stopped are on record in the kept manifest and the journal
// appended beside it: the journal's whole records are read over the manifest in order (a file
// kept, a later version of it, a file taken), and a record cut short by the stop is skipped.
TEST_F(HostHarness, KeptNewFilesAreReadFromTheJournalAndATornRecordIsSkipped) {
  start({folder("w", "root", "Work")});
  host->stop();
  domain.reset();
  host.reset();
  const fs::path kept = dir / "state" / "domains" / kDomain.identifier / "kept";
  const auto entry = [](const std::string& file, const std::string& id, const std::string& name) {
    return json{{"file", file},       {"folders", json::array()}, {"pending", true},   {"identifier", id},
                {"parent", "w"},      {"name", name},             {"type", fp::content_type::content},
                {"capabilities", 47}, {"flags", 6},               {"size", 1},         {"created", 1700000000000000000},
                {"modified", 1700000000000000000}};
  };
  for (const std::string f : {"k1", "k2", "k3", "k4", "k5", "k6"}) fmtest::write_file(kept / f, "data of " + f);
  fmtest::write_file(kept / "kept.json",
                     json{{"journal", 7},
                          {"kept", {entry("k1", "ferrymount.pending.1", "a.txt"),
                                    entry("k2", "ferrymount.pending.2", "b.txt")}}}
                             .dump());
  const std::string torn = json{{"kept", entry("k6", "ferrymount.pending.6", "f.txt")}}.dump();
  fmtest::write_file(kept / "kept.journal.7",
                     json{{"kept", entry("k3", "ferrymount.pending.3", "c.txt")}}.dump() + "\n" +
                         json{{"gone", "k1"}}.dump() + "\n" +
                         json{{"kept", entry("k4", "ferrymount.pending.4", "d.txt")}}.dump() + "\n" +
                         // d.txt written again before it was handed over: only its last version goes.
                         json{{"kept", entry("k5", "ferrymount.pending.4", "d.txt")}}.dump() + "\n" +
                         "not a record\n" + torn.substr(0, torn.size() / 2));
  // A journal of an older manifest is never read.
  fmtest::write_file(kept / "kept.journal.6", json{{"kept", entry("k1", "ferrymount.pending.9", "old.txt")}}.dump() + "\n");

  launch();
  domain = host->domain(kDomain.identifier);
  ASSERT_TRUE(domain);
  EXPECT_EQ(names("/Work"), (std::set<std::string>{"b.txt", "c.txt", "d.txt"}));
  ASSERT_TRUE(fmtest::eventually([&] { return journal("createItem").size() >= 3; }));
  std::map<std::string, std::string> created;
  for (const auto& c : journal("createItem")) created[c["name"].get<std::string>()] = c["data"].get<std::string>();
  EXPECT_EQ(created, (std::map<std::string, std::string>{
                         {"b.txt", "data of k2"}, {"c.txt", "data of k3"}, {"d.txt", "data of k5"}}));
  EXPECT_EQ(read_all("/Work/d.txt"), "data of k5");
  // Once taken, nothing is kept: the manifest alone is left, naming nothing.
  EXPECT_TRUE(fmtest::eventually([&] {
    return std::distance(fs::directory_iterator(kept), fs::directory_iterator()) == 1 &&
           json::parse(fmtest::read_file(kept / "kept.json"), nullptr, false).value("kept", json{1}).empty();
  })) << fmtest::read_file(kept / "kept.json");
}

// A name that no listing of its folder holds is asked of the extension on its own: the folder is
// not listed for it (reading the folder still lists it whole), and a name the extension does not
// know is missing only until it is added. An extension that cannot answer leaves a folder never
// listed to its listing, and a listed one to what the listing said: a file can still be made there.
TEST_F(HostHarness, ANameIsLookedUpOnItsOwnWithoutListingItsFolder) {
  start({folder("w", "root", "Work"), folder("sub", "w", "Sub"), file("a", "sub", "a.txt", "alpha")});
  remote({{"op", "lookups"}, {"mode", "answer"}});
  const auto listings = [&](const std::string& container) {
    int n = 0;
    for (const auto& j : journal("enumerateItems")) n += j["container"] == container;
    return n;
  };

  EXPECT_EQ(read_all("/Work/Sub/a.txt"), "alpha");
  fp::Attributes a;
  EXPECT_EQ(domain->getattr("/Work/Sub/b.txt", &a), -ENOENT);
  remote({{"op", "add"}, {"item", file("b", "sub", "b.txt", "beta")}});
  ASSERT_EQ(domain->getattr("/Work/Sub/b.txt", &a), 0) << "a missing name was remembered";
  EXPECT_EQ(a.size, 4u);
  EXPECT_EQ(domain->getattr("/Work/Sub/a.txt/x", &a), -ENOTDIR);
  EXPECT_EQ(listings("w"), 0);
  EXPECT_EQ(listings("sub"), 0);
  EXPECT_EQ(names("/Work/Sub"), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(listings("sub"), 1);
  EXPECT_EQ(read_all("/Work/Sub/b.txt"), "beta");

  remote({{"op", "lookups"}, {"mode", "unreachable"}});
  remote({{"op", "add"}, {"item", file("c", "w", "c.txt", "gamma")}});
  EXPECT_EQ(read_all("/Work/c.txt"), "gamma");
  EXPECT_EQ(listings("w"), 1);
  EXPECT_EQ(domain->getattr("/Work/Sub/new.txt", &a), -ENOENT);
  std::uint64_t h;
  ASSERT_EQ(domain->create("/Work/Sub/new.txt", 0644, O_WRONLY | O_CREAT, &h), 0);
  ASSERT_EQ(domain->write(h, "new", 3, 0), 3);
  ASSERT_EQ(domain->release(h), 0);
  EXPECT_EQ(read_all("/Work/Sub/new.txt"), "new");
}

TEST_F(HostHarness, WhatWasHandedOverStaysAsItWasWhileTheFileIsWrittenOn) {
  const fs::path kept = dir / "kept";
  fs::create_directories(kept);
  env.set("FM_TEST_PLUGIN_KEEP", kept.string());
  start({folder("w", "root", "Work")});
  std::uint64_t h;
  ASSERT_EQ(domain->create("/Work/f.txt", 0644, O_RDWR | O_CREAT, &h), 0);
  ASSERT_EQ(domain->write(h, "first", 5, 0), 5);
  ASSERT_EQ(domain->flush(h), 0);
  // Written on after the hand-over: cut short and changed in place, then handed over again.
  ASSERT_EQ(domain->truncate("/Work/f.txt", 2, h), 0);
  ASSERT_EQ(domain->write(h, "!", 1, 2), 1);
  ASSERT_EQ(domain->flush(h), 0);
  ASSERT_EQ(domain->write(h, "?", 1, 0), 1);
  char back[8] = {};
  EXPECT_EQ(domain->read(h, back, sizeof back, 0), 3);
  EXPECT_EQ(std::string(back, 3), "?i!");
  ASSERT_EQ(domain->release(h), 0);

  EXPECT_EQ(journal("keepFailed").size(), 0u);
  EXPECT_EQ(fmtest::read_file(kept / "1"), "first");
  EXPECT_EQ(fmtest::read_file(kept / "2"), "fi!");
  EXPECT_EQ(fmtest::read_file(kept / "3"), "?i!");
  EXPECT_EQ(read_all("/Work/f.txt"), "?i!");
}

// An existing file open for writing is shown as its writers' local copy holds it, by its name and
// in its folder's listing alike, also between hand-overs; once the writers are gone, as it was
// handed over.
TEST_F(HostHarness, AFileOpenForWritingShowsWhatItsWritersHold) {
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "old")});
  using Shown = std::pair<std::uint64_t, time_t>;  // size, modification time
  const auto shown = [&] {
    fp::Attributes by_name;
    EXPECT_EQ(domain->getattr("/Work/a.txt", &by_name), 0);
    std::vector<fp::DirEntry> entries;
    EXPECT_EQ(domain->readdir("/Work", &entries), 0);
    EXPECT_EQ(entries.size(), 1u);
    if (entries.size() == 1) {
      EXPECT_EQ(entries[0].attributes.size, by_name.size) << "the listing disagrees";
      EXPECT_EQ(entries[0].attributes.mtime.tv_sec, by_name.mtime.tv_sec) << "the listing disagrees";
    }
    return Shown(by_name.size, by_name.mtime.tv_sec);
  };
  const auto before = shown();
  ASSERT_EQ(before, Shown(3, 1700000000));

  std::uint64_t appender, idle;
  ASSERT_EQ(domain->open("/Work/a.txt", O_WRONLY | O_APPEND, &appender), 0);
  EXPECT_EQ(shown(), before) << "opening changes nothing";
  ASSERT_EQ(domain->write(appender, "+one", 4, 3), 4);
  const auto written = shown();
  EXPECT_EQ(written.first, 7u);
  EXPECT_GT(written.second, before.second) << "the time of the write";

  // A second writer that has written nothing does not hide what the first one wrote.
  ASSERT_EQ(domain->open("/Work/a.txt", O_RDWR, &idle), 0);
  EXPECT_EQ(shown().first, 7u);
  ASSERT_EQ(domain->flush(appender), 0);
  ASSERT_EQ(domain->write(appender, "+two", 4, 7), 4);
  EXPECT_EQ(shown().first, 11u) << "written on after a hand-over";
  fp::Attributes own;
  ASSERT_EQ(domain->fgetattr(appender, &own), 0);
  EXPECT_EQ(own.size, 11u);

  // Looked at while it is being written: the size only ever grows.
  constexpr int kAppends = 100;
  auto appending = std::async(std::launch::async, [&] {
    for (int i = 0; i < kAppends; ++i) {
      if (domain->write(appender, "x", 1, 11 + i) != 1) return false;
    }
    return true;
  });
  std::uint64_t last = 11;
  for (int i = 0; i < kAppends; ++i) {
    fp::Attributes a;
    ASSERT_EQ(domain->getattr("/Work/a.txt", &a), 0);
    EXPECT_GE(a.size, last);
    last = a.size;
  }
  ASSERT_TRUE(appending.get());
  const std::string all = "old+one+two" + std::string(kAppends, 'x');

  ASSERT_EQ(domain->release(idle), 0);
  ASSERT_EQ(domain->release(appender), 0);
  EXPECT_EQ(shown().first, all.size());
  EXPECT_EQ(read_all("/Work/a.txt"), all);
  EXPECT_EQ(journal("modifyItem").back()["data"], all);
}

// A new file written on from its start is told to the extension once it is large enough, under a
// name for that very file, which then only ever grows: a rewrite or truncation goes to a copy of
// the handle's own, and the name goes with the change or at the close.
TEST_F(HostHarness, ANewFileToldWhileWrittenOnOnlyEverGrows) {
  start({folder("w", "root", "Work")});
  const std::string mib(1 << 20, 'a');
  struct Case {
    const char* name;
    std::vector<std::pair<off_t, std::string>> before;  // writes before the extension may be told
    std::function<void(std::uint64_t)> then;             // what the handle does next
    std::string told;                                    // what the told file holds at the end ("": not told)
    std::string last;                                    // the file's contents at the end
  };
  std::string five;
  for (int i = 0; i < 5; ++i) five += mib;
  std::vector<std::pair<off_t, std::string>> five_writes;
  for (int i = 0; i < 5; ++i) five_writes.emplace_back(static_cast<off_t>(i) << 20, mib);
  const std::vector<Case> cases = {
      {"written on", five_writes, [&](std::uint64_t h) { ASSERT_EQ(domain->write(h, "end", 3, 5 << 20), 3); },
       five + "end", five + "end"},
      {"rewritten", five_writes, [&](std::uint64_t h) { ASSERT_EQ(domain->write(h, "X", 1, 0), 1); }, five,
       "X" + five.substr(1)},
      {"truncated", five_writes, [&](std::uint64_t h) { ASSERT_EQ(domain->truncate("", 1 << 20, h), 0); }, five,
       mib},
      {"rewritten before it was large", {{0, mib}, {0, "X"}, {1 << 20, five}}, [](std::uint64_t) {}, "",
       "X" + mib.substr(1) + five},
      {"small", {{0, mib}}, [](std::uint64_t) {}, "", mib},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/Work/f" + std::to_string(++n);
    const size_t told_before = journal("writingItem").size();
    std::uint64_t h;
    ASSERT_EQ(domain->create(path, 0644, O_RDWR | O_CREAT, &h), 0);
    for (const auto& [at, bytes] : c.before) {
      ASSERT_EQ(domain->write(h, bytes.data(), bytes.size(), at), static_cast<long>(bytes.size()));
    }
    const std::vector<json> told = journal("writingItem");
    ASSERT_EQ(told.size() - told_before, c.told.empty() ? 0u : 1u);
    fs::path held;
    if (!c.told.empty()) {
      EXPECT_EQ(told.back()["name"], "f" + std::to_string(n));
      held = dir / ("held" + std::to_string(n));
      ASSERT_EQ(::link(told.back()["file"].get<std::string>().c_str(), held.c_str()), 0);
    }
    c.then(h);
    ASSERT_EQ(domain->release(h), 0);
    if (!c.told.empty()) {
      EXPECT_FALSE(fs::exists(told.back()["file"].get<std::string>()));
      EXPECT_TRUE(fmtest::read_file(held) == c.told) << "told: " << fmtest::read_file(held).size();
    }
  }
  EXPECT_EQ(journal("writingItem").size(), 3u);
  // What was handed over at each close: the file's last bytes (new files after the folder's first
  // go to the extension in the background).
  ASSERT_TRUE(fmtest::eventually([&] { return journal("createItem").size() == cases.size(); }));
  const std::vector<json> created = journal("createItem");
  ASSERT_EQ(created.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(created[i]["name"], "f" + std::to_string(i + 1));
    EXPECT_TRUE(created[i]["data"] == cases[i].last) << "handed over: " << created[i]["data"].get<std::string>().size();
  }
}

TEST_F(HostHarness, ANewFileGoesOnceWhenADuplicateOfItsHandleClosesBeforeTheWrite) {
  start({folder("w", "root", "Work")});
  // A shell's `echo again > f` closes the descriptor it opened once it has a copy of it, writes,
  // then closes the copy; `touch f` closes a file it never wrote.
  const std::pair<const char*, std::string> cases[] = {{"written", "again\n"}, {"left empty", ""}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::size_t created = journal("createItem").size();
    std::uint64_t h;
    ASSERT_EQ(domain->create(std::string("/Work/") + name, 0644, O_WRONLY | O_CREAT | O_TRUNC, &h), 0);
    ASSERT_EQ(domain->flush(h), 0);
    if (!bytes.empty()) {
      ASSERT_EQ(domain->write(h, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size()));
    }
    ASSERT_EQ(domain->flush(h), 0);
    ASSERT_EQ(domain->release(h), 0);
    ASSERT_TRUE(fmtest::eventually([&] { return journal("createItem").size() > created; }));
    EXPECT_EQ(journal("createItem").back()["data"], bytes);
  }
  // Nothing more comes: each file went once, with what was written.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(journal("createItem").size(), 2u);
  EXPECT_EQ(journal("modifyItem").size(), 0u);
}

TEST_F(HostHarness, AFileListedBeforeItsCreationIsAnsweredKeepsItsName) {
  json work = folder("w", "root", "Work");
  work["creations"] = "held";
  // The test answers the held creations itself: the host's time limit must not end them first,
  // however long a busy machine takes to ask for them all.
  start({work}, std::chrono::seconds(180));
  EXPECT_EQ(names("/Work"), std::set<std::string>{});

  // The extension has stored the new file, and its listings show it, before it answers the
  // creation: the folder is listed in between, while the file still waits for that answer.
  std::uint64_t h;
  ASSERT_EQ(domain->create("/Work/new.txt", 0644, O_WRONLY | O_CREAT, &h), 0);
  ASSERT_EQ(domain->write(h, "new", 3, 0), 3);
  auto closed = std::async(std::launch::async, [&] { return domain->release(h); });
  ASSERT_TRUE(fmtest::eventually([&] { return journal("createHeld").size() == 1; }));
  EXPECT_EQ(names("/Work").count("new.txt"), 1u);
  EXPECT_EQ(read_all("/Work/new.txt"), "new");
  remote({{"op", "finish"}});
  ASSERT_EQ(closed.get(), 0);

  // The created file holds its name, from the table alone and in the next listing.
  EXPECT_EQ(domain->identifier_at("/Work/new.txt"), fp::ItemIdentifier("n1"));
  EXPECT_EQ(read_all("/Work/new.txt"), "new");
  EXPECT_EQ(names("/Work"), std::set<std::string>{"new.txt"});
}

// New files closed where the extension takes new files, while it has not answered an earlier one,
// are asked of it several at once, in the order they were closed, before it answers the first;
// each then becomes its item.
TEST_F(HostHarness, NewFilesAreAskedForInTheirOrderBeforeTheFirstIsAnswered) {
  json work = folder("w", "root", "Work");
  work["creations"] = "held";
  // The test answers the held creations itself: the host's time limit must not end them first,
  // however long a busy machine takes to ask for them all.
  start({work}, std::chrono::seconds(180));
  std::uint64_t h;
  ASSERT_EQ(domain->create("/Work/f0", 0644, O_WRONLY | O_CREAT, &h), 0);
  auto closed = std::async(std::launch::async, [&] { return domain->release(h); });
  ASSERT_TRUE(fmtest::eventually([&] { return journal("createHeld").size() == 1; }));
  remote({{"op", "finish"}});
  ASSERT_EQ(closed.get(), 0);

  const auto close_new = [&](const std::string& name) {
    ASSERT_EQ(domain->create("/Work/" + name, 0644, O_WRONLY | O_CREAT, &h), 0);
    ASSERT_EQ(domain->write(h, name.data(), name.size(), 0), static_cast<long>(name.size()));
    ASSERT_EQ(domain->release(h), 0);
  };
  // The sender asks for f1 and waits for its answer; the files closed meanwhile wait in the queue.
  close_new("f1");
  ASSERT_TRUE(fmtest::eventually([&] { return journal("createHeld").size() == 2; }, std::chrono::seconds(90)));
  for (int i = 2; i <= 6; ++i) close_new("f" + std::to_string(i));
  remote({{"op", "finish"}});
  // Once f1 is answered, four of the queued files are asked for before the first of them is.
  ASSERT_TRUE(fmtest::eventually([&] { return journal("createHeld").size() == 6; }, std::chrono::seconds(90)))
      << journal("createHeld").size() << " asked";
  EXPECT_EQ(domain->identifier_at("/Work/f2")->raw_value().rfind("ferrymount.pending.", 0), 0u);
  ASSERT_TRUE(fmtest::eventually([&] {
    remote({{"op", "finish"}});
    return journal("createItem").size() == 7 && domain->identifier_at("/Work/f6") == fp::ItemIdentifier("n7");
  }, std::chrono::seconds(90)));
  std::vector<std::string> order;
  for (const auto& c : journal("createItem")) order.push_back(c["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6"}));
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(domain->identifier_at("/Work/" + name), fp::ItemIdentifier("n" + std::to_string(i + 1))) << name;
    EXPECT_EQ(read_all("/Work/" + name), name);
  }
}

TEST_F(HostHarness, FoldersListedSinceAPassHaveTheirChangesReadAfterIt) {
  start({folder("w", "root", "Work"), folder("h", "root", "Home"), file("a", "w", "a.txt", "A")});
  names("/Work");
  auto pass = [&] {
    std::promise<std::optional<fp::Error>> signalled;
    fp::Manager::for_domain(kDomain)->signal_enumerator(fp::ItemIdentifier::working_set,
                                                        [&](std::optional<fp::Error> e) { signalled.set_value(e); });
    ASSERT_EQ(signalled.get_future().get(), std::nullopt);
    domain->wait_for_signals();
  };
  pass();
  auto asked = [&] {
    std::vector<std::string> containers;
    for (const auto& j : journal("folderChanges")) containers.push_back(j["container"]);
    return containers;
  };
  // Work was listed, Home only shown: only Work is asked, and the top level never.
  EXPECT_EQ(asked(), std::vector<std::string>{"w"});
  // On the enumerator that listed it: a new one would count as the folder being looked at again.
  auto enumerators = [&](const std::string& call) {
    int n = 0;
    for (const auto& j : journal(call)) n += j["container"] == "w";
    return n;
  };
  EXPECT_EQ(enumerators("enumerator"), 1);
  EXPECT_EQ(enumerators("invalidateEnumerator"), 1);
  pass();
  EXPECT_EQ(asked(), std::vector<std::string>{"w"}) << "nothing was listed since the last pass";
  names("/Home");
  pass();
  EXPECT_EQ(asked(), (std::vector<std::string>{"w", "h"}));
  // Listed twice before a pass: the older enumerator is let go, the newer one is asked.
  names("/Work");
  names("/Work");
  EXPECT_EQ(enumerators("invalidateEnumerator"), 2);
  pass();
  EXPECT_EQ(asked(), (std::vector<std::string>{"w", "h", "w"}));
  EXPECT_EQ(enumerators("enumerator"), 3);
  EXPECT_EQ(enumerators("invalidateEnumerator"), 3);
}

TEST_F(HostHarness, ManagerAnswersForTheRegisteredDomain) {
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "A")});
  const auto init = journal("init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(init[0]["manager"].get<bool>());  // the extension found its manager while being built
  const fs::path tmp = init[0]["temp"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(tmp));

  auto manager = fp::Manager::for_domain(kDomain);
  ASSERT_TRUE(manager);
  EXPECT_EQ(fp::Manager::for_domain({"not.registered", ""}), nullptr);
  EXPECT_EQ(manager->temporary_directory_url(), tmp);

  names("/Work");
  std::promise<std::optional<fs::path>> url;
  manager->get_user_visible_url(fp::ItemIdentifier("a"),
                                [&](std::optional<fs::path> u, std::optional<fp::Error>) { url.set_value(u); });
  EXPECT_EQ(url.get_future().get(), dir / "mnt" / "Work" / "a.txt");
  std::promise<std::optional<fp::ItemIdentifier>> id;
  fp::Manager::get_identifier_for_user_visible_file(
      dir / "mnt" / "Work" / "a.txt",
      [&](std::optional<fp::ItemIdentifier> i, std::optional<fp::DomainIdentifier>, std::optional<fp::Error>) {
        id.set_value(i);
      });
  EXPECT_EQ(id.get_future().get(), fp::ItemIdentifier("a"));

  // A disconnected domain keeps serving and shows why.
  std::promise<void> done;
  manager->disconnect("Please Launch Ferrymount to continue syncing.", {true}, [&](auto) { done.set_value(); });
  done.get_future().get();
  std::string status;
  EXPECT_EQ(domain->getxattr("/", fp::status_xattr, &status), 0);
  EXPECT_EQ(status, "disconnected: Please Launch Ferrymount to continue syncing.");
  EXPECT_EQ(read_all("/Work/a.txt"), "A");
  std::promise<void> back;
  manager->reconnect([&](auto) { back.set_value(); });
  back.get_future().get();
  EXPECT_EQ(domain->getxattr("/", fp::status_xattr, &status), 0);
  EXPECT_EQ(status, "connected");

  // The registration outlives the host; removing it ends it.
  host->stop();
  launch();
  ASSERT_TRUE(host->domain(kDomain.identifier));
  EXPECT_EQ(journal("init").size(), 2u);
  EXPECT_EQ(journal("invalidate").size(), 1u);
  ASSERT_EQ(host->remove_domain(kDomain.identifier), std::nullopt);
  EXPECT_EQ(host->domain(kDomain.identifier), nullptr);
  EXPECT_EQ(fp::Manager::for_domain(kDomain), nullptr);
  EXPECT_EQ(journal("invalidate").size(), 2u);
  ASSERT_TRUE(host->remove_domain(kDomain.identifier).has_value());
}

}  // namespace
