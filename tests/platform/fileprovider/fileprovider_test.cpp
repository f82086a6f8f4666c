// The framework layer on its own: error numbers, progress, the object cache and the connection
// stand-in (message checks, peer checks).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/object_cache.h"
#include "platform/fileprovider/xpc.h"
#include "support/test_support.h"

namespace fp = fm::fileprovider;
using nlohmann::json;

TEST(FileProviderErrors, MapToTheAgreedErrno) {
  struct Case {
    fp::Error error;
    int expected;
  };
  const Case cases[] = {
      {fp::Error::file_provider(fp::fp_error::server_unreachable), EHOSTDOWN},
      {fp::Error::non_existent_item(fp::ItemIdentifier("x")), ENOENT},
      {fp::Error::file_provider(fp::fp_error::cannot_synchronize), EIO},
      {fp::Error::file_provider(fp::fp_error::filename_collision), EEXIST},
      {fp::Error::cocoa(fp::cocoa_error::user_cancelled), ECANCELED},
      {fp::Error::cocoa(fp::cocoa_error::feature_unsupported), ENOTSUP},
      {fp::Error::cocoa(4), EIO},
      {fp::Error::posix(ENOSPC), ENOSPC},
      {fp::Error::posix(0), EIO},
      {fp::Error("FileProviderError", 1), EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::to_errno(c.error), c.expected) << c.error.text();
  EXPECT_EQ(fp::Error::non_existent_item(fp::ItemIdentifier("D|7")).user_info.at(fp::error_item_identifier_key), "D|7");
}

TEST(FileProviderTypes, InitialPagesNeverLookLikeOffsets) {
  EXPECT_NE(fp::initial_page_sorted_by_name.size(), 8u);
  EXPECT_NE(fp::initial_page_sorted_by_date.size(), 8u);
  EXPECT_NE(fp::initial_page_sorted_by_name, fp::initial_page_sorted_by_date);
  EXPECT_EQ(fp::Domain({"com.x/../y z", ""}).description(), "com.x_.._y_z");
  EXPECT_EQ(fp::describe_fields(fp::field::contents | fp::field::content_modification_date),
            "contents|contentModificationDate");
}

TEST(FileProviderTypes, IdentifiersCompareByTextAndCopiesShareIt) {
  const fp::ItemIdentifier a("D|1"), same(std::string("D|") + "1"), later("D|2"), none, empty("");
  EXPECT_EQ(a, same);
  EXPECT_LT(a, later);
  EXPECT_GT(later, same);
  EXPECT_NE(a, none);
  EXPECT_EQ(none, empty);
  EXPECT_EQ(none.raw_value(), "");
  EXPECT_LT(none, a);
  EXPECT_EQ(fp::ItemIdentifier("NSFileProviderRootContainerItemIdentifier"), fp::ItemIdentifier::root_container);
  const fp::ItemIdentifier copy = a;
  EXPECT_EQ(&copy.raw_value(), &a.raw_value());
  const std::map<fp::ItemIdentifier, int> table{{later, 2}, {same, 1}, {none, 0}};
  EXPECT_EQ(table.at(a), 1);
  EXPECT_EQ(table.begin()->first, none);
}

// The host keeps a snapshot of every item it learns: each property comes along, and an item
// without the rare ones (tags, link target, user info, decorations) carries nothing for them.
TEST(FileProviderTypes, ASnapshotKeepsEveryPropertyAndNothingForThoseAnItemLacks) {
  fp::BasicItem full;
  full.identifier = fp::ItemIdentifier("D|a");
  full.parent = fp::ItemIdentifier("D|0");
  full.name = "a";
  full.size = 7;
  full.version = {"c1", "m1"};
  full.extras = std::make_shared<const fp::BasicItem::Extras>(fp::BasicItem::Extras{
      "tag", "../b", {{"isFolder", std::int64_t{1}}, {"storageClass", std::string("GLACIER")}},
      std::vector<std::string>{"badge"}, "a text for logs"});
  const fp::BasicItem copy = fp::BasicItem::snapshot(full);
  EXPECT_EQ(copy.item_identifier(), full.identifier);
  EXPECT_EQ(copy.parent_item_identifier(), full.parent);
  EXPECT_EQ(copy.filename(), "a");
  EXPECT_EQ(copy.document_size(), 7);
  EXPECT_EQ(copy.item_version(), full.version);
  EXPECT_EQ(copy.tag_data(), "tag");
  EXPECT_EQ(copy.symlink_target_path(), "../b");
  EXPECT_EQ(copy.user_info(), full.user_info());
  EXPECT_EQ(copy.decorations(), std::vector<std::string>{"badge"});
  EXPECT_EQ(copy.description(), "a");  // descriptions are for logs: not kept

  fp::BasicItem plain;
  plain.name = "p";
  const fp::BasicItem bare = fp::BasicItem::snapshot(plain);
  EXPECT_EQ(bare.extras, nullptr);
  EXPECT_EQ(bare.tag_data(), std::nullopt);
  EXPECT_EQ(bare.symlink_target_path(), "");
  EXPECT_TRUE(bare.user_info().empty());
  EXPECT_EQ(bare.decorations(), std::nullopt);
  EXPECT_EQ(bare.description(), "p");
}

TEST(FileProviderProgress, CancellationHandlerRunsOnce) {
  auto p = fp::Progress::make(100);
  int calls = 0;
  p->set_cancellation_handler([&] { ++calls; });
  p->cancel();
  p->cancel();
  EXPECT_TRUE(p->is_cancelled());
  EXPECT_EQ(calls, 1);
  // A handler set after the cancellation runs at once.
  p->set_cancellation_handler([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

class ObjectCacheTest : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"cache"};
  std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};

  std::unique_ptr<fp::ObjectCache> make(std::size_t count_limit = 1000, std::size_t byte_limit = 0) {
    auto c = std::make_unique<fp::ObjectCache>(
        fp::ObjectCacheConfig{"f-domain", count_limit, 10, 0, std::chrono::seconds(10), dir.path(), byte_limit});
    c->set_clock([this] { return now; });
    return c;
  }
  // A value as read_object() streams it; nullopt when it answers that there is none (and then
  // never calls the reader).
  static std::optional<std::string> streamed(fp::ObjectCache& cache, const std::string& key) {
    std::optional<std::string> got;
    bool called = false;
    const bool found = cache.read_object(key, [&](std::istream& in) {
      called = true;
      got = std::string(std::istreambuf_iterator<char>(in), {});
    });
    EXPECT_EQ(found, called) << key;
    return found ? got : std::nullopt;
  }
};

TEST_F(ObjectCacheTest, EntriesExpireAndSurviveOnDisk) {
  auto cache = make();
  cache->set_object("D-D|0", "[1]");
  cache->set_object("short", "x", std::chrono::seconds(1));
  EXPECT_EQ(cache->object("D-D|0"), "[1]");
  now += std::chrono::seconds(2);
  EXPECT_EQ(cache->object("short"), std::nullopt);  // expired, though not yet removed
  EXPECT_EQ(streamed(*cache, "short"), std::nullopt);
  EXPECT_EQ(cache->object("D-D|0"), "[1]");

  // A new store of the same name reads the disk part.
  auto again = make();
  EXPECT_EQ(streamed(*again, "D-D|0"), "[1]");
  EXPECT_EQ(again->object("D-D|0"), "[1]");
  again->remove_expired_objects();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(again->folder())) ++files;
  EXPECT_EQ(files, 1u);
  now += std::chrono::seconds(10);
  EXPECT_EQ(again->object("D-D|0"), std::nullopt);
  EXPECT_EQ(streamed(*again, "D-D|0"), std::nullopt);
  again->remove_all();
  EXPECT_TRUE(std::filesystem::is_empty(again->folder()));
}

TEST_F(ObjectCacheTest, KeysNeverBecomePaths) {
  auto cache = make(1);  // one entry in memory: the others are read back from disk
  const std::string keys[] = {"../../escape", "/etc/passwd", "a/b", "", std::string(5000, 'k')};
  for (const auto& k : keys) cache->set_object(k, "v:" + k);
  for (const auto& k : keys) EXPECT_EQ(cache->object(k), "v:" + k) << k;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
  for (const auto& e : std::filesystem::directory_iterator(cache->folder())) {
    EXPECT_EQ(e.path().filename().string().size(), 64u) << e.path();
  }
}

TEST_F(ObjectCacheTest, MemoryHoldsAtMostItsBytesAndTheDiskKeepsEveryValue) {
  auto cache = make(1000, 100);
  const std::string big(150, 'b'), a(40, 'a'), c(40, 'c'), d(40, 'd');
  cache->set_object("big", big);  // over the bound: on disk only
  cache->set_object("a", a);
  cache->set_object("c", c);
  cache->set_object("d", d);  // 120 bytes: "a", the least recently used, leaves memory
  const std::pair<const char*, const std::string*> all[] = {{"big", &big}, {"a", &a}, {"c", &c}, {"d", &d}};
  for (const auto& [key, value] : all) {
    EXPECT_EQ(cache->object(key), *value) << key;
    EXPECT_EQ(streamed(*cache, key), *value) << key;
  }
  EXPECT_EQ(streamed(*cache, "missing"), std::nullopt);
  // A value is streamed outside the store's lock, and one replaced meanwhile is read as it was.
  std::string read_while_replaced;
  ASSERT_TRUE(cache->read_object("big", [&](std::istream& in) {
    cache->set_object("big", "new");
    read_while_replaced.assign(std::istreambuf_iterator<char>(in), {});
  }));
  EXPECT_EQ(read_while_replaced, big);
  EXPECT_EQ(cache->object("big"), "new");
  cache->set_object("big", big);
  // A value held in memory is handed out without a copy.
  EXPECT_EQ(cache->shared_object("c").get(), cache->shared_object("c").get());
  // A value replaced by one over the bound is not answered from memory any more.
  cache->set_object("d", big);
  EXPECT_EQ(cache->object("d"), big);

  // Without the disk part only what memory holds is left.
  for (const auto& e : std::filesystem::directory_iterator(cache->folder())) std::filesystem::remove(e.path());
  EXPECT_EQ(cache->object("big"), std::nullopt);
  EXPECT_EQ(streamed(*cache, "big"), std::nullopt);
  EXPECT_EQ(cache->object("a"), std::nullopt);
  EXPECT_EQ(cache->object("c"), c);
  EXPECT_EQ(streamed(*cache, "c"), c);
  EXPECT_EQ(cache->object("d"), std::nullopt);
}

// A value handed over in pieces: one within the memory bound is held there too, one over it is
// only written to the disk; a stale generation writes nothing, and a value whose writing fails
// leaves no entry and no part of itself behind.
TEST_F(ObjectCacheTest, AValueWrittenInPiecesIsKeptLikeAWholeOne) {
  auto cache = make(1000, 100);
  const auto in_pieces = [](std::string piece, int count) {
    return [piece, count](const fp::ObjectCache::Sink& sink) {
      for (int i = 0; i < count; ++i) sink(piece);
    };
  };
  const std::uint64_t generation = cache->generation();
  ASSERT_TRUE(cache->set_object_if_current("small", in_pieces("ab", 30), generation));
  ASSERT_TRUE(cache->set_object_if_current("large", in_pieces("xyz", 50), generation));
  std::string small, large;
  for (int i = 0; i < 30; ++i) small += "ab";
  for (int i = 0; i < 50; ++i) large += "xyz";
  EXPECT_EQ(cache->object("small"), small);
  EXPECT_EQ(cache->object("large"), large);
  EXPECT_EQ(cache->shared_object("small").get(), cache->shared_object("small").get());

  bool written = false;
  cache->remove_all();
  EXPECT_FALSE(cache->set_object_if_current("stale", [&](const fp::ObjectCache::Sink&) { written = true; }, generation));
  EXPECT_FALSE(written);
  EXPECT_EQ(cache->object("stale"), std::nullopt);

  EXPECT_THROW(cache->set_object_if_current(
                   "broken",
                   [](const fp::ObjectCache::Sink& sink) {
                     sink("[1,");
                     throw std::runtime_error("no more");
                   },
                   cache->generation()),
               std::runtime_error);
  EXPECT_EQ(cache->object("broken"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(cache->folder()));

  // Without the disk part only what memory holds is left.
  ASSERT_TRUE(cache->set_object_if_current("small", in_pieces("ab", 30), cache->generation()));
  ASSERT_TRUE(cache->set_object_if_current("large", in_pieces("xyz", 50), cache->generation()));
  for (const auto& e : std::filesystem::directory_iterator(cache->folder())) std::filesystem::remove(e.path());
  EXPECT_EQ(cache->object("small"), small);
  EXPECT_EQ(cache->object("large"), std::nullopt);
}

namespace {

fp::xpc::Interface configure_interface() {
  return fp::xpc::Interface("configure").method("configureWithConnections:", {fp::xpc::ArgType::string_array});
}

struct Received {
  std::mutex m;
  std::vector<json> calls;
  fmtest::EventCount count;
  fmtest::EventCount closed;
};

// A listener whose connections export the configure interface and record what they receive.
std::shared_ptr<fp::xpc::Listener> recording_listener(std::shared_ptr<Received> r) {
  auto listener = fp::xpc::Listener::anonymous();
  listener->set_delegate([r](const std::shared_ptr<fp::xpc::Connection>& c) {
    c->set_exported_interface(configure_interface());
    c->set_exported_object([r](const std::string&, const json& args) {
      {
        std::lock_guard lock(r->m);
        r->calls.push_back(args);
      }
      r->count.notify();
    });
    c->set_invalidation_handler([r] { r->closed.notify(); });
    c->resume();
    return true;
  });
  listener->resume();
  return listener;
}

}  // namespace

TEST(XpcConnection, MessagesThatDoNotFitCloseTheConnection) {
  struct Case {
    const char* what;
    std::string frame;
  };
  const Case cases[] = {
      {"unknown selector", R"({"selector":"deleteEverything","args":[]})"},
      {"non-string element", R"({"selector":"configureWithConnections:","args":[["a",1]]})"},
      {"missing argument", R"({"selector":"configureWithConnections:","args":[]})"},
      {"extra key", R"({"selector":"configureWithConnections:","args":[["a"]],"x":1})"},
      {"not JSON", "configure"},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<Received>();
    auto listener = recording_listener(r);
    const int fd = listener->endpoint().connect();
    ASSERT_GE(fd, 0);
    // A valid call first, then the faulty one, then another valid call that must not arrive.
    ASSERT_TRUE(fp::xpc::write_frame(fd, R"({"selector":"configureWithConnections:","args":[["Work|A1"]]})"));
    ASSERT_TRUE(fp::xpc::write_frame(fd, c.frame));
    fp::xpc::write_frame(fd, R"({"selector":"configureWithConnections:","args":[["late"]]})");
    EXPECT_TRUE(r->closed.wait_for(1)) << c.what;
    char b;
    EXPECT_LE(::read(fd, &b, 1), 0) << c.what;  // the other side closed
    ::close(fd);
    std::lock_guard lock(r->m);
    ASSERT_EQ(r->calls.size(), 1u) << c.what;
    EXPECT_EQ(r->calls[0], json::array({json::array({"Work|A1"})}));
  }
}

TEST(XpcConnection, ProxyCallsAreCheckedAndPeerLossInvalidates) {
  auto r = std::make_shared<Received>();
  auto listener = recording_listener(r);
  auto client = fp::xpc::Connection::adopt(listener->endpoint().connect());
  client->set_remote_object_interface(configure_interface());
  fmtest::EventCount invalidated;
  client->set_invalidation_handler([&] { invalidated.notify(); });
  client->resume();
  EXPECT_FALSE(client->call("configureWithConnections:", json::array({json::array({1, 2})})));  // refused here, nothing sent
  EXPECT_TRUE(client->call("configureWithConnections:", json::array({json::array({"Work|A1", "Home|B2"})})));
  ASSERT_TRUE(r->count.wait_for(1));
  EXPECT_TRUE(client->is_valid());
  client->invalidate();
  EXPECT_TRUE(invalidated.wait_for(1));
  EXPECT_TRUE(r->closed.wait_for(1));  // the service side sees the end too
  EXPECT_FALSE(client->call("configureWithConnections:", json::array({json::array({"x"})})));

  // A peer that goes away invalidates the connection.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto lonely = fp::xpc::Connection::adopt(sv[0]);
  fmtest::EventCount lost;
  lonely->set_invalidation_handler([&] { lost.notify(); });
  lonely->resume();
  ::close(sv[1]);
  EXPECT_TRUE(lost.wait_for(1));
}

TEST(XpcConnection, AnotherUsersPeerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "not counted: needs root to run the peer as another user";
  // The probe and its socket live in a folder of /tmp that every account may enter.
  char tmpl[] = "/tmp/fm-xpc.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  ASSERT_EQ(::chmod(tmpl, 0777), 0);
  struct RemoveAfter {
    std::string dir;
    ~RemoveAfter() { std::filesystem::remove_all(dir); }
  } remove_after{tmpl};
  const std::string probe = fmtest::copy_for_other_users(FM_PROBE, tmpl);
  const std::string path = std::string(tmpl) + "/peer.sock";
  // Sanitizer options name files of the checkout, which the other account cannot read.
  std::vector<std::string> argv = {"env",           "-u",           "TSAN_OPTIONS",   "-u",  "LSAN_OPTIONS",
                                   "setpriv",       "--reuid=65534", "--regid=65534", "--clear-groups",
                                   probe,           "serve",        path};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "env", nullptr, nullptr, args.data(), environ), 0);
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_GE(fd, 0);
  auto connection = fp::xpc::Connection::adopt(fd);
  EXPECT_EQ(connection->peer_uid(), 65534u);
  connection->set_exported_interface(fp::xpc::Interface("hello").method("hello", {}));
  fmtest::EventCount calls, invalidated;
  connection->set_exported_object([&](const std::string&, const json&) { calls.notify(); });
  connection->set_invalidation_handler([&] { invalidated.notify(); });
  connection->resume();
  EXPECT_TRUE(invalidated.wait_for(1));
  EXPECT_FALSE(connection->is_valid());
  int status = 0;
  waitpid(pid, &status, 0);  // the probe ends when we close
  EXPECT_EQ(calls.count(), 0);
}
