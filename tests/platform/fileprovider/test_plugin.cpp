// A small extension for the service host's tests: an in-memory tree read from the JSON file named
// by FM_TEST_PLUGIN_TREE, and a journal of every call (one JSON object a line) appended to the
// file named by FM_TEST_PLUGIN_LOG.
//
// Tree file: {"root_caps": 1, "items": [{"id", "parent" ("root" for the top), "name",
//   "folder": bool, "data": text, "caps": int, "behaviour": "sync" | "double" | "hang" | "late",
//   "error": {"domain", "code"}, "creations": "held"}]}
// "handover": "link" | "outside" | "folder" | "stream" changes what a fetch hands over (see Node).
// Behaviours: completions run on another thread by default; "sync" runs them inside the call,
// "double" runs them inside the call and once more later, "hang" never runs them (an enumerator
// of such a folder never finishes a page), "late" runs them 300 ms later (a folder's page then shows
// the folder as it was when asked). "error" fails fetches, changes and deletions of the item.
//
// fmTestPluginRemote(json) changes the tree as the remote side would and records the change for
// the working set: {"op": "add", "item": {...}}, {"op": "delete", "id"}, {"op": "rename", "id", "name"}.
// {"op": "finish", "ok": bool} ends the fetches of "stream" items waiting for it (see Node), and
// the creations in a folder with "creations": "held": such an item is in the tree (listings show
// it) at once, but its creation is answered only then, as an engine that stored a file answers
// after its listings already show it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/manager.h"

namespace {

using namespace fm::fileprovider;
using nlohmann::json;
namespace fs = std::filesystem;

// The capabilities an item gets when its JSON has no "caps", and that every item created through
// create_item gets.
constexpr ItemCapabilities kAll = capability::reading | capability::writing | capability::renaming |
                                  capability::reparenting | capability::deleting;

// One item of the in-memory tree with the test settings that steer how the extension answers for
// it.
struct Node {
  BasicItem item;
  std::string data;
  std::string behaviour;
  std::string handover;  // "link": hands over a symbolic link; "outside": a file outside the temporary folder;
                         // "folder": a file in folders of its own inside the temporary folder;
                         // "stream": writes the first half of the data and tells the host of it, then
                         // waits for a "finish" to write the rest and complete (or fail)
  std::optional<Error> error;
  // Set by "creations": "held"; creations inside such a folder wait for a "finish".
  bool holds_creations = false;
};

// Opens, writes and closes the journal for each entry, with O_APPEND, so each line goes out in a
// single write at the end; without FM_TEST_PLUGIN_LOG, or when the open fails, nothing is
// recorded.
void journal(json entry) {
  const char* path = std::getenv("FM_TEST_PLUGIN_LOG");
  if (!path) return;
  const std::string line = entry.dump() + "\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// With FM_TEST_PLUGIN_KEEP set, handed-over contents are kept there under a second name, in the
// order they came (1, 2, ...), as an extension that sends them later keeps them.
void keep(const fs::path& contents) {
  // One counter for the whole process, so kept files are numbered in one sequence across
  // extensions.
  static std::atomic<int> kept{0};
  const char* folder = std::getenv("FM_TEST_PLUGIN_KEEP");
  if (!folder) return;
  const fs::path name = fs::path(folder) / std::to_string(++kept);
  // A hard link, so the kept name still holds the contents after the host removes the file it
  // handed over.
  if (::link(contents.c_str(), name.c_str()) != 0) journal({{"call", "keepFailed"}, {"errno", errno}});
}

// "root" is the tree file's name for the root container; any other string is taken as an
// identifier as it stands.
ItemIdentifier to_id(const std::string& raw) {
  return raw == "root" ? ItemIdentifier::root_container : ItemIdentifier(raw);
}

Date seconds(std::int64_t s) { return Date(std::chrono::seconds(s)); }

class Tree;
// For fmTestPluginRemote; one extension may end on one thread while another starts on another.
std::atomic<Tree*> g_tree{nullptr};

// Fetches of "stream" items waiting for a "finish"; each takes whether it ends well.
std::mutex g_streams_m;
// Completions parked by "stream" fetches and by held creations; only a "finish" from
// fmTestPluginRemote runs them.
std::vector<std::function<void(bool)>> g_streams;

// Shared through shared_ptr between the extension and its enumerators; m guards nodes, changes,
// next_id and lookups.
class Tree {
 public:
  std::mutex m;
  std::map<ItemIdentifier, Node> nodes;
  ItemCapabilities root_caps = capability::reading;
  // The working set's change log: a sync anchor is an index into it, so the anchor "2" means the
  // first two changes have been seen.
  std::vector<std::pair<bool, ItemIdentifier>> changes;  // (deleted?, id), in order
  // Created items are named "n1", "n2", ... in order of creation.
  int next_id = 1;
  // How item_named answers: "" leaves it to the host (unsupported), "answer" looks the name up,
  // "unreachable" fails as an extension whose service is away does.
  std::string lookups;

  // Without FM_TEST_PLUGIN_TREE the tree stays empty; a file that is not valid JSON makes parse
  // throw.
  void load() {
    const char* path = std::getenv("FM_TEST_PLUGIN_TREE");
    if (!path) return;
    std::ifstream in(path);
    const json tree = json::parse(in);
    root_caps = tree.value("root_caps", capability::reading);
    lookups = tree.value("lookups", "");
    for (const auto& j : tree.value("items", json::array())) add(j);
  }

  // An item whose id is already in the tree replaces the old node; the size always follows "data",
  // and the version is fixed.
  Node& add(const json& j) {
    Node n;
    n.item.identifier = to_id(j.at("id").get<std::string>());
    n.item.parent = to_id(j.value("parent", "root"));
    n.item.name = j.at("name").get<std::string>();
    n.item.type = j.value("folder", false) ? content_type::folder : content_type::content;
    n.item.caps = j.value("caps", kAll);
    n.data = j.value("data", "");
    n.item.size = static_cast<std::int64_t>(n.data.size());
    n.item.modified = seconds(j.value("mtime", 1700000000));
    n.item.version = {"c1", "m1"};
    n.behaviour = j.value("behaviour", "");
    n.handover = j.value("handover", "");
    n.holds_creations = j.value("creations", "") == "held";
    if (j.contains("error")) n.error = Error(j["error"].at("domain"), j["error"].at("code"));
    // The reference points into the map, and stays valid only while no other thread changes it, so
    // callers hold m.
    return nodes[n.item.identifier] = std::move(n);
  }

  // The root is not a node: it is built anew on each request, with root_caps from the tree file.
  BasicItem root_item() {
    BasicItem r;
    r.identifier = ItemIdentifier::root_container;
    r.parent = ItemIdentifier::root_container;
    r.name = "Ferrymount";
    r.type = content_type::folder;
    r.caps = root_caps;
    return r;
  }
};

// Runs a completion as the item's behaviour says.
void complete(const std::string& behaviour, std::function<void()> done) {
  // The completion is dropped, so the caller never gets an answer.
  if (behaviour == "hang") return;
  if (behaviour == "sync") {
    done();
    return;
  }
  if (behaviour == "late") {
    fm::DispatchQueue::global()->after(std::chrono::milliseconds(300), std::move(done));
    return;
  }
  if (behaviour == "double") {
    // Runs the completion now and a copy again 50 ms later, so whoever gave the completion has to
    // cope with a second call.
    done();
    fm::DispatchQueue::global()->after(std::chrono::milliseconds(50), done);
    return;
  }
  // Any other behaviour, including "", completes on the global queue, after the call has returned.
  fm::DispatchQueue::global()->async(std::move(done));
}

// Writes the offset as 8 little-endian bytes; for example 300 becomes 0x2c, 0x01, then six zero
// bytes.
std::string offset_page(std::uint64_t offset) {
  std::string p(8, '\0');
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((offset >> (8 * i)) & 0xff);
  return p;
}

// A page that is not 8 bytes, the first page among them, reads as offset 0.
std::uint64_t page_offset(const Page& page) {
  if (page.size() != 8) return 0;
  std::uint64_t o = 0;
  for (int i = 0; i < 8; ++i) o |= static_cast<std::uint64_t>(static_cast<unsigned char>(page[i])) << (8 * i);
  return o;
}

class FolderEnumerator : public Enumerator {
 public:
  FolderEnumerator(std::shared_ptr<Tree> tree, ItemIdentifier container)
      : tree_(std::move(tree)), container_(std::move(container)) {}

  // The children are copied under the lock, in the map's identifier order, which stays the same
  // from one page to the next.
  void enumerate_items(std::shared_ptr<EnumerationObserver> observer, Page page) override {
    std::vector<ItemPtr> all;
    std::string behaviour;
    {
      std::lock_guard lock(tree_->m);
      // The folder's own behaviour decides how its pages are delivered.
      if (auto it = tree_->nodes.find(container_); it != tree_->nodes.end()) behaviour = it->second.behaviour;
      for (const auto& [id, n] : tree_->nodes) {
        if (n.item.parent == container_) all.push_back(std::make_shared<BasicItem>(n.item));
      }
    }
    const std::uint64_t start = page_offset(page);
    // Pages hold at least one item even when the observer suggests 0 or less.
    const std::uint64_t size = static_cast<std::uint64_t>(std::max(1, observer->suggested_page_size()));
    journal({{"call", "enumerateItems"}, {"container", container_.raw_value()}, {"offset", start}});
    std::vector<ItemPtr> slice;
    for (std::uint64_t i = start; i < all.size() && i < start + size; ++i) slice.push_back(all[i]);
    // For example 600 children with pages of 250 give offsets 0, 250 and 500; the last has more
    // false because 750 is not below 600.
    const bool more = start + size < all.size();
    // The slice is captured by value, so a late page shows the folder as it was when the page was
    // asked for.
    complete(behaviour, [observer, slice, more, start, size] {
      observer->did_enumerate(slice);
      observer->finish_enumerating(more ? std::optional<Page>(offset_page(start + size)) : std::nullopt);
    });
  }

  void invalidate() override { journal({{"call", "invalidateEnumerator"}, {"container", container_.raw_value()}}); }

  // A folder's own changes are those of the working set; this one only says it was asked.
  void enumerate_changes(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
    // Finishes at once with the anchor it was given and nothing more to come.
    journal({{"call", "folderChanges"}, {"container", container_.raw_value()}});
    observer->finish_enumerating_changes(std::move(anchor), false);
  }

 private:
  std::shared_ptr<Tree> tree_;
  ItemIdentifier container_;
};

class WorkingSetEnumerator : public Enumerator {
 public:
  explicit WorkingSetEnumerator(std::shared_ptr<Tree> tree) : tree_(std::move(tree)) {}

  // The working set lists no items; it only reports changes.
  void enumerate_items(std::shared_ptr<EnumerationObserver> observer, Page) override {
    observer->finish_enumerating(std::nullopt);
  }

  void current_sync_anchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
    std::size_t n;
    {
      std::lock_guard lock(tree_->m);
      n = tree_->changes.size();
    }
    journal({{"call", "currentSyncAnchor"}, {"anchor", n}});
    // The anchor is the count of changes so far, written in decimal.
    completion(std::to_string(n));
  }

  // One change a batch, so the host has to follow "more coming".
  void enumerate_changes(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
    // An anchor that is not a number is answered as expired.
    std::size_t from = 0;
    try {
      from = std::stoul(anchor);
    } catch (const std::exception&) {
      observer->finish_enumerating_with_error(Error::file_provider(fp_error::sync_anchor_expired));
      return;
    }
    journal({{"call", "enumerateChanges"}, {"anchor", from}});
    std::lock_guard lock(tree_->m);
    // An anchor past the end of the change log cannot come from this tree, so it is answered as
    // expired too.
    if (from > tree_->changes.size()) {
      observer->finish_enumerating_with_error(Error::file_provider(fp_error::sync_anchor_expired));
      return;
    }
    // Reports at most one change: from "0" with two changes pending it sends the first and returns
    // "1" with more coming.
    if (from < tree_->changes.size()) {
      const auto& [deleted, id] = tree_->changes[from];
      if (deleted) {
        observer->did_delete_items({id});
      } else if (auto it = tree_->nodes.find(id); it != tree_->nodes.end()) {
        observer->did_update({std::make_shared<BasicItem>(it->second.item)});
      }
      ++from;
    }
    observer->finish_enumerating_changes(std::to_string(from), from < tree_->changes.size());
  }

 private:
  std::shared_ptr<Tree> tree_;
};

class TestService : public ServiceSource {
 public:
  std::string service_name() const override { return "com.ferrymount.test.service"; }

  // Each call makes a new anonymous listener; listeners_ keeps every one of them alive along with
  // its connections.
  xpc::Endpoint make_listener_endpoint() override {
    auto listener = xpc::Listener::anonymous();
    // For each incoming connection: accept "configureWithConnections:" with a string array, call
    // the client's "hello" once the connection is resumed, and journal the configuration and the
    // close.
    listener->set_delegate([](const std::shared_ptr<xpc::Connection>& c) {
      c->set_exported_interface(
          xpc::Interface("configure").method("configureWithConnections:", {xpc::ArgType::string_array}));
      c->set_remote_object_interface(xpc::Interface("hello").method("hello", {}));
      c->set_exported_object([](const std::string& selector, const json& args) {
        journal({{"call", "configure"}, {"selector", selector}, {"connections", args[0]}});
      });
      c->set_invalidation_handler([] { journal({{"call", "connectionClosed"}}); });
      c->resume();
      c->call("hello");
      // Returning true accepts the connection.
      return true;
    });
    listener->resume();
    std::lock_guard lock(m_);
    listeners_.push_back(listener);
    return listener->endpoint();
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<xpc::Listener>> listeners_;
};

class TestExtension : public ReplicatedExtension, public ServicingExtension {
 public:
  // The tree is loaded while the extension is built, so the tree file has to exist before the host
  // creates the extension.
  explicit TestExtension(const Domain& domain) : domain_(domain), tree_(std::make_shared<Tree>()) {
    tree_->load();
    // fmTestPluginRemote works on the tree of the extension built last.
    g_tree = tree_.get();
    auto manager = Manager::for_domain(domain);
    // Without a manager temp_ stays empty, and fetched files then go to paths relative to the
    // working folder.
    if (manager) temp_ = manager->temporary_directory_url();
    journal({{"call", "init"}, {"domain", domain.identifier}, {"manager", manager != nullptr}, {"temp", temp_.string()}});
  }
  // Clears g_tree only if it still points at this tree, so a newer extension's tree stays
  // published.
  ~TestExtension() override {
    Tree* mine = tree_.get();
    g_tree.compare_exchange_strong(mine, nullptr);
  }

  void invalidate() override { journal({{"call", "invalidate"}}); }

  // The root is answered at once and without the lock; any other item follows its behaviour, and a
  // missing one fails later on the queue.
  ProgressPtr item(const ItemIdentifier& id, const Request&, ItemCompletion completion) override {
    journal({{"call", "item"}, {"id", id.raw_value()}});
    auto progress = Progress::make(1);
    // A cancellation is journaled as "cancelled", which the interruption test waits for.
    progress->set_cancellation_handler([id] { journal({{"call", "cancelled"}, {"id", id.raw_value()}}); });
    if (id == ItemIdentifier::root_container) {
      completion(std::make_shared<BasicItem>(tree_->root_item()), std::nullopt);
      return progress;
    }
    std::lock_guard lock(tree_->m);
    const auto it = tree_->nodes.find(id);
    if (it == tree_->nodes.end()) {
      complete("", [completion, id] { completion(nullptr, Error::non_existent_item(id)); });
      return progress;
    }
    auto item = std::make_shared<BasicItem>(it->second.item);
    complete(it->second.behaviour, [completion, item] { completion(item, std::nullopt); });
    return progress;
  }

  // With "lookups" unset in the tree, the request goes to the base class, after the lock is
  // released.
  ProgressPtr item_named(const ItemIdentifier& parent, const std::string& name, const Request& request,
                         ItemCompletion completion) override {
    std::unique_lock lock(tree_->m);
    const std::string mode = tree_->lookups;
    if (mode.empty()) {
      lock.unlock();
      return ReplicatedExtension::item_named(parent, name, request, std::move(completion));
    }
    journal({{"call", "itemNamed"}, {"parent", parent.raw_value()}, {"name", name}});
    auto progress = Progress::make(1);
    if (mode == "unreachable") {
      complete("", [completion] { completion(nullptr, Error::file_provider(fp_error::server_unreachable)); });
      return progress;
    }
    // Answers with the first child of `parent` that has the name, in identifier order.
    for (const auto& [id, n] : tree_->nodes) {
      if (n.item.parent != parent || n.item.name != name) continue;
      auto item = std::make_shared<BasicItem>(n.item);
      complete(n.behaviour, [completion, item] { completion(item, std::nullopt); });
      return progress;
    }
    complete("", [completion] { completion(nullptr, Error::file_provider(fp_error::no_such_item)); });
    return progress;
  }

  // Passes a null partial handler, so a "stream" item fetched this way is written whole and
  // completes at once.
  ProgressPtr fetch_contents(const ItemIdentifier& id, const std::optional<ItemVersion>& version, const Request& request,
                             FetchCompletion completion) override {
    return fetch_contents_progressively(id, version, request, nullptr, std::move(completion));
  }

  ProgressPtr fetch_contents_progressively(const ItemIdentifier& id, const std::optional<ItemVersion>&, const Request&,
                                           PartialContents partial, FetchCompletion completion) override {
    journal({{"call", "fetchContents"}, {"id", id.raw_value()}});
    auto progress = Progress::make(100);
    progress->set_cancellation_handler([id] { journal({{"call", "cancelled"}, {"id", id.raw_value()}}); });
    // The lock is held while the fetched file is written.
    std::lock_guard lock(tree_->m);
    const auto it = tree_->nodes.find(id);
    if (it == tree_->nodes.end()) {
      // Unlike the other failures, a missing item is answered inside the call.
      completion(std::nullopt, nullptr, Error::non_existent_item(id));
      return progress;
    }
    if (it->second.error) {
      complete("", [completion, e = *it->second.error] { completion(std::nullopt, nullptr, e); });
      return progress;
    }
    fs::path file = temp_ / ("fetch-" + std::to_string(counter_++));
    // Outside the temporary folder, in its parent; counter_ then goes up twice for this one fetch.
    if (it->second.handover == "outside") file = temp_.parent_path() / ("outside-" + std::to_string(counter_++));
    if (it->second.handover == "folder") {
      file = temp_ / ("fetch-folder-" + std::to_string(counter_++)) / "nested" / "file";
      fs::create_directories(file.parent_path());
    }
    // For example 11 bytes of data: 5 are written and announced, and the completion waits in
    // g_streams to append the other 6 once a "finish" with ok comes, or to fail with EIO.
    if (it->second.handover == "stream" && partial) {
      const std::string data = it->second.data;
      const std::size_t half = data.size() / 2;
      std::ofstream(file, std::ios::binary) << data.substr(0, half);
      partial(file, static_cast<std::int64_t>(half));
      auto item = std::make_shared<BasicItem>(it->second.item);
      std::lock_guard streams(g_streams_m);
      g_streams.push_back([completion, file, item, data, half](bool ok) {
        if (!ok) {
          completion(std::nullopt, nullptr, Error::posix(EIO));
          return;
        }
        std::ofstream(file, std::ios::binary | std::ios::app) << data.substr(half);
        completion(file, item, std::nullopt);
      });
      return progress;
    }
    std::ofstream(file, std::ios::binary) << it->second.data;
    // The symbolic link, not the file it points to, is what gets handed over.
    if (it->second.handover == "link") {
      const fs::path link = file.string() + ".link";
      fs::create_symlink(file, link);
      file = link;
    }
    auto item = std::make_shared<BasicItem>(it->second.item);
    complete(it->second.behaviour, [completion, file, item] { completion(file, item, std::nullopt); });
    return progress;
  }

  void writing_item(ItemPtr templ, const fs::path& file) override {
    journal({{"call", "writingItem"}, {"name", templ->filename()}, {"file", file.string()}});
  }

  // The contents are read and kept before the journal entry and before the lock; a creation that
  // fails is journaled all the same.
  ProgressPtr create_item(ItemPtr templ, ItemFields fields, std::optional<fs::path> contents,
                          const CreateItemOptions&, const Request&, ChangeCompletion completion) override {
    std::string data;
    if (contents) {
      data = read(*contents);
      keep(*contents);
    }
    journal({{"call", "createItem"},
             {"name", templ->filename()},
             {"parent", templ->parent_item_identifier().raw_value()},
             {"folder", templ->is_folder()},
             {"fields", fields},
             {"data", data}});
    std::lock_guard lock(tree_->m);
    // A parent with an "error" fails every creation inside it with that error, and no node is
    // added, so no listing shows the item.
    if (const auto p = tree_->nodes.find(templ->parent_item_identifier());
        p != tree_->nodes.end() && p->second.error) {
      complete("", [completion, e = *p->second.error] { completion(nullptr, 0, false, e); });
      return Progress::make(100);
    }
    Node n;
    // The node starts as a copy of the template, then gets a new identifier, every capability, the
    // fixed version and the size of the data.
    n.item = BasicItem::snapshot(*templ);
    n.item.identifier = ItemIdentifier("n" + std::to_string(tree_->next_id++));
    n.item.caps = kAll;
    n.item.version = {"c1", "m1"};
    n.data = data;
    n.item.size = static_cast<std::int64_t>(data.size());
    auto item = std::make_shared<BasicItem>(n.item);
    tree_->nodes[n.item.identifier] = std::move(n);
    // In a holding folder the node is already in the tree, so listings show it, while the answer
    // waits for a "finish", whatever its ok flag says.
    if (const auto p = tree_->nodes.find(templ->parent_item_identifier());
        p != tree_->nodes.end() && p->second.holds_creations) {
      std::lock_guard streams(g_streams_m);
      g_streams.push_back([completion, item](bool) { completion(item, 0, false, std::nullopt); });
      journal({{"call", "createHeld"}, {"id", item->identifier.raw_value()}});
      return Progress::make(100);
    }
    complete("", [completion, item] { completion(item, 0, false, std::nullopt); });
    return Progress::make(100);
  }

  // The journal entry is written before the item is looked up, so failing changes are recorded
  // too; "data" appears only when contents came, and "mtime" only when the template has a date.
  ProgressPtr modify_item(ItemPtr item, const ItemVersion&, ItemFields changed, std::optional<fs::path> contents,
                          const ModifyItemOptions&, const Request&, ChangeCompletion completion) override {
    std::string data;
    if (contents) {
      data = read(*contents);
      keep(*contents);
    }
    json entry = {{"call", "modifyItem"},
                  {"id", item->item_identifier().raw_value()},
                  {"fields", changed},
                  {"name", item->filename()},
                  {"parent", item->parent_item_identifier().raw_value()}};
    if (contents) entry["data"] = data;
    if (const auto m = item->content_modification_date()) {
      entry["mtime"] = std::chrono::duration_cast<std::chrono::seconds>(m->time_since_epoch()).count();
    }
    journal(entry);
    std::lock_guard lock(tree_->m);
    const auto it = tree_->nodes.find(item->item_identifier());
    if (it == tree_->nodes.end()) {
      complete("", [completion, id = item->item_identifier()] {
        completion(nullptr, 0, false, Error::non_existent_item(id));
      });
      return Progress::make(100);
    }
    Node& n = it->second;
    if (n.error) {
      complete("", [completion, e = *n.error] { completion(nullptr, 0, false, e); });
      return Progress::make(100);
    }
    // Only the fields marked in `changed` are applied to the node; everything else keeps its
    // stored value.
    if (changed & field::filename) n.item.name = item->filename();
    if (changed & field::parent_item_identifier) n.item.parent = item->parent_item_identifier();
    if (changed & field::content_modification_date) n.item.modified = item->content_modification_date();
    if (changed & field::file_system_flags) n.item.flags = item->file_system_flags();
    if (changed & field::contents) {
      n.data = data;
      n.item.size = static_cast<std::int64_t>(data.size());
    }
    auto result = std::make_shared<BasicItem>(n.item);
    complete(n.behaviour, [completion, result] { completion(result, 0, false, std::nullopt); });
    return Progress::make(100);
  }

  // Only the node itself is erased; the behaviour is copied first because erasing destroys the
  // node.
  ProgressPtr delete_item(const ItemIdentifier& id, const ItemVersion&, const DeleteItemOptions& options,
                          const Request&, ErrorCompletion completion) override {
    journal({{"call", "deleteItem"}, {"id", id.raw_value()}, {"recursive", options.recursive}});
    std::lock_guard lock(tree_->m);
    const auto it = tree_->nodes.find(id);
    if (it == tree_->nodes.end()) {
      complete("", [completion, id] { completion(Error::non_existent_item(id)); });
      return Progress::make(1);
    }
    if (it->second.error) {
      complete("", [completion, e = *it->second.error] { completion(e); });
      return Progress::make(1);
    }
    const std::string behaviour = it->second.behaviour;
    tree_->nodes.erase(it);
    complete(behaviour, [completion] { completion(std::nullopt); });
    return Progress::make(1);
  }

  // The working set gets its own enumerator, the trash is refused as unsupported, and an unknown
  // folder fails as missing; the root always has an enumerator.
  std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request&) override {
    journal({{"call", "enumerator"}, {"container", container.raw_value()}});
    if (container == ItemIdentifier::working_set) return std::make_shared<WorkingSetEnumerator>(tree_);
    if (container == ItemIdentifier::trash_container) throw Error::cocoa(cocoa_error::feature_unsupported);
    std::lock_guard lock(tree_->m);
    if (container != ItemIdentifier::root_container && !tree_->nodes.count(container)) {
      throw Error::non_existent_item(container);
    }
    return std::make_shared<FolderEnumerator>(tree_, container);
  }

  ServicingExtension* servicing() override { return this; }

  // Every item offers the same single service, answered inside the call.
  ProgressPtr supported_service_sources(const ItemIdentifier& item, ServiceSourcesCompletion completion) override {
    journal({{"call", "supportedServiceSources"}, {"id", item.raw_value()}});
    completion({service_}, std::nullopt);
    return Progress::make(1);
  }

 private:
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Domain domain_;
  std::shared_ptr<Tree> tree_;
  fs::path temp_;
  // Numbers the files that fetches write, so no two fetches share a name.
  std::atomic<int> counter_{0};
  std::shared_ptr<TestService> service_ = std::make_shared<TestService>();
};

}  // namespace

FM_FILEPROVIDER_PLUGIN(TestExtension)

extern "C" __attribute__((visibility("default"))) void fmTestPluginRemote(const char* text) {
  // Text that is not valid JSON makes parse throw.
  const json op = json::parse(text);
  // The waiting fetches and creations are the process's, whichever extension holds the tree now.
  if (op.at("op") == "finish") {
    // The parked callbacks are taken out under the lock and run after it is released.
    std::vector<std::function<void(bool)>> waiting;
    {
      std::lock_guard streams(g_streams_m);
      waiting.swap(g_streams);
    }
    // A "finish" without "ok" ends them well.
    for (auto& f : waiting) f(op.value("ok", true));
    return;
  }
  Tree* tree = g_tree.load();
  // With no extension alive, tree changes are ignored.
  if (!tree) return;
  std::lock_guard lock(tree->m);
  const std::string kind = op.at("op");
  if (kind == "add") {
    const Node& n = tree->add(op.at("item"));
    // Recording the change lets the working set report it from the next anchor on.
    tree->changes.emplace_back(false, n.item.identifier);
  } else if (kind == "delete") {
    const ItemIdentifier id(op.at("id").get<std::string>());
    // The deletion is recorded even when no such node exists.
    tree->nodes.erase(id);
    tree->changes.emplace_back(true, id);
  } else if (kind == "lookups") {
    // Switching lookups changes how item_named answers and adds nothing to the change log.
    tree->lookups = op.at("mode").get<std::string>();
  } else if (kind == "rename") {
    const ItemIdentifier id(op.at("id").get<std::string>());
    // at() throws for an identifier that is not in the tree.
    tree->nodes.at(id).item.name = op.at("name").get<std::string>();
    tree->changes.emplace_back(false, id);
  }
}
