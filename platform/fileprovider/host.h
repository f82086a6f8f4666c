// The File Provider service host: loads the extension plug-in, keeps the registered domains, and
// answers file operations on a domain's folder by calling the extension. The FUSE mount
// (daemon/fuse_mount.*) is a thin layer over DomainHost; without it the host runs as a harness
// that tests drive directly through the same path operations.
//
// Path operations take paths relative to the domain's folder ("/" is its top, "/Work/a.txt" a
// file) and return 0 or a negative errno, as FUSE does.
//
// Locks: DomainHost::table_m_ guards the item table and open handles; it is never held while the
// extension is called or while a completion is awaited. Host::m_ guards the domain list and is
// taken before table_m_ where both are needed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/manager.h"

namespace fm::fileprovider {

struct HostOptions {
  std::filesystem::path plugin;
  // Registered domains; default: <application support>/FileProviderService/domains.json.
  std::filesystem::path state_file;
  // Contents, staging and temporary folders of each domain; default: next to the state file.
  std::filesystem::path store;
  // How long the host waits for one answer of the extension (a completion, a page, a batch).
  std::chrono::milliseconds operation_timeout{std::chrono::seconds(60)};
  // Attributes younger than this are served from the table without asking the extension.
  std::chrono::milliseconds attribute_ttl{std::chrono::seconds(1)};
  // A folder listed less than this ago is shown from the table, and its children's attributes
  // with it, without a new listing (as fresh as attributes are). Changes made through the mount
  // and those the change passes report update the table meanwhile; looking at a folder later
  // lists it again, which is what brings the service's changes in.
  std::chrono::milliseconds listing_ttl{std::chrono::seconds(1)};
  // What a listing said of each child stays its attributes for this long after the listing (never
  // less than listing_ttl). A program that looks at every child of a large folder after listing it
  // (`ls -l`, a file manager) takes longer than listing_ttl to get through them; asking the extension
  // for each child then costs one round trip per child, and the extension only answers with what
  // that listing told it (it keeps a listing's items for some seconds), so the pass would slow to a
  // crawl for nothing. Changes made through the mount and those the change passes report still
  // update the table meanwhile, and listing the folder again refreshes every child.
  std::chrono::milliseconds listed_attribute_ttl{std::chrono::seconds(5)};
  // Items asked for in one page of a listing (or one batch of changes): large pages keep a big
  // folder's listing from going back and forth with the extension, which cuts every page from the
  // whole listing it keeps (each page costs as much as the folder), so folders of up to this many
  // items come in one page; it also bounds what one page holds at once.
  int page_size = 10000;
  // Where a domain is shown: default fm::folders::domain_mount(), with "-<display name>" appended
  // for a domain that has a display name.
  std::function<std::filesystem::path(const Domain&)> mount_point;
};

// The default places, from fm::folders.
std::filesystem::path default_state_file();
std::filesystem::path default_mount_point(const Domain& domain);

struct Attributes {
  mode_t mode = 0;  // type and permission bits
  std::uint64_t size = 0;
  timespec mtime{}, atime{}, ctime{};
  nlink_t nlink = 1;
};

struct DirEntry {
  std::string name;
  Attributes attributes;
};

// The status of a domain as the root folder's attribute "user.ferrymount.status" shows it.
inline constexpr const char* status_xattr = "user.ferrymount.status";

class DomainHost : public std::enable_shared_from_this<DomainHost> {
 public:
  DomainHost(Domain domain, std::filesystem::path mount_point, std::filesystem::path store,
             std::shared_ptr<ReplicatedExtension> extension, const HostOptions& options);
  ~DomainHost();
  DomainHost(const DomainHost&) = delete;
  DomainHost& operator=(const DomainHost&) = delete;

  const Domain& domain() const { return domain_; }
  const std::filesystem::path& mount_point() const { return mount_point_; }
  std::filesystem::path temporary_directory() const { return store_ / "tmp"; }

  // Asks the extension for the root item and for the working set's sync anchor (changes are read
  // from there on); called once the domain is registered.
  void start();
  // Invalidates the extension; the host stops calling it.
  void stop();

  int getattr(const std::string& path, Attributes* out);
  // Attributes of an open file, also once its name is gone (unlinked while open).
  int fgetattr(std::uint64_t handle, Attributes* out);
  int readdir(const std::string& path, std::vector<DirEntry>* out);
  int open(const std::string& path, int flags, std::uint64_t* handle);
  int create(const std::string& path, mode_t mode, int flags, std::uint64_t* handle);
  // The handle was opened on the very contents an earlier reader of the file read, with no writer
  // since: what the kernel cached of the file then is still valid.
  bool cache_valid(std::uint64_t handle);
  // Bytes read or written, or a negative errno.
  long read(std::uint64_t handle, char* buf, std::size_t size, off_t offset);
  long write(std::uint64_t handle, const char* buf, std::size_t size, off_t offset);
  int truncate(const std::string& path, off_t size, std::optional<std::uint64_t> handle);
  // Hands changed contents (or a new file) over to the extension.
  int flush(std::uint64_t handle);
  int release(std::uint64_t handle);
  int mkdir(const std::string& path, mode_t mode);
  int unlink(const std::string& path);
  int rmdir(const std::string& path);
  // flags: RENAME_NOREPLACE is honoured, RENAME_EXCHANGE is refused.
  int rename(const std::string& from, const std::string& to, unsigned flags);
  int utimens(const std::string& path, std::optional<timespec> atime, std::optional<timespec> mtime);
  int futimens(std::uint64_t handle, std::optional<timespec> atime, std::optional<timespec> mtime);
  // Only the mode the mount already shows is accepted; any other change is refused (EPERM).
  int chmod(const std::string& path, mode_t mode);
  int fchmod(std::uint64_t handle, mode_t mode);
  // The handles open on the item at `path` (none when it is not found).
  std::vector<std::uint64_t> open_handles(const std::string& path);
  int getxattr(const std::string& path, const std::string& name, std::string* value);
  int listxattr(const std::string& path, std::vector<std::string>* names);

  // Manager requests.
  void disconnect(const std::string& reason, DisconnectionOptions options);
  void reconnect();
  bool connected() const;
  std::string status() const;
  // Queues a change pass for a container (the working set: every change the extension reports).
  void signal(const ItemIdentifier& container);
  // Waits until the change passes queued so far have run (for tests and orderly stops).
  void wait_for_signals();
  std::optional<std::string> path_of(const ItemIdentifier& item);
  // Resolves a path from the table alone, without calling the extension.
  std::optional<ItemIdentifier> identifier_at(const std::string& path);
  // The names in a folder as the table has them, without calling the extension; -ENOENT when the
  // table knows no folder at the path.
  int names_in_table(const std::string& path, std::vector<std::string>* names);
  ReplicatedExtension* extension() { return extension_.get(); }
  // Asked now and then while a file operation waits for the extension: true when its caller gave
  // up (an interrupted system call). The operation then fails with EINTR and its progress is
  // cancelled. Set before the domain serves anything.
  void set_interrupt_check(std::function<bool()> check) { interrupt_check_ = std::move(check); }

  struct Node;
  struct Handle;
  struct Download;

 private:
  template <typename T>
  struct Pending;

  Request request() const { return {}; }
  std::optional<ItemIdentifier> lookup_child(const ItemIdentifier& parent, const std::string& name);
  // Resolves a path to an identifier. A name the table does not hold, in a folder not listed
  // within listed_attribute_ttl, is looked up on its own (find_child).
  int resolve(const std::string& path, ItemIdentifier* out);
  // Asks the extension for the item `name` in `parent` and takes it into the table, without
  // marking the folder listed; 0 also when there is no such item (the table then has none). An
  // extension that cannot answer leaves it to the folder's listing: the listing of a folder never
  // listed (`listed` false), or what the last listing said, so that a name can still be made in a
  // listed folder while the service is away. Nothing is kept of a name that is missing.
  int find_child(const ItemIdentifier& parent, const std::string& name, bool listed);
  int resolve_parent(const std::string& path, ItemIdentifier* parent, std::string* name);
  // Fresh attributes of an item (asks the extension when the table's copy is older than the TTL).
  int refresh(const ItemIdentifier& id, BasicItem* out);
  int list(const ItemIdentifier& folder);
  // Copies the extension's items into the table: `apply_locked` is handed each one with table_m_
  // held; false from it ends the taking (and take_items answers false).
  bool take_items(std::vector<ItemPtr> items, const std::function<bool(BasicItem)>& apply_locked);
  // The item's contents in the store (`content`), or, with `whole` false, a download still running
  // whose first bytes are there (`download`, which then counts the caller among its users). One
  // download per item at a time: a second opener joins the running one.
  int fetch(const ItemIdentifier& id, bool whole, std::filesystem::path* content,
            std::shared_ptr<Download>* download);
  // Takes a download's answer: moves the handed-over file into the store and ends the download.
  void finish_download(const std::shared_ptr<Download>& d, std::optional<std::filesystem::path> file,
                       std::optional<BasicItem> item, std::optional<Error> error);
  // Ends a download that failed (no answer in time, nobody left waiting for it); caller holds fetch_m_.
  void fail_download_locked(Download& d, int err);
  // Waits until a running download holds the bytes before `end` (with `until_done`, until it has
  // ended), or has ended; 0 or a negative errno.
  int wait_for_bytes(Download& d, std::int64_t end, bool until_done = false);
  // Waits until a running download has ended; its file in the store, or a negative errno.
  int wait_for_end(Download& d, std::filesystem::path* content);
  void leave_download(const std::shared_ptr<Download>& d);
  void note_download_read(const Handle& h);
  int call_item(const ItemIdentifier& id, BasicItem* out);
  int call_item_named(const ItemIdentifier& parent, const std::string& name, BasicItem* out);
  int call_create(const BasicItem& templ, ItemFields fields, std::optional<std::filesystem::path> contents,
                  BasicItem* out);
  // Asks the extension to create the item; the function answered waits for its answer (as
  // call_create does).
  std::function<int(BasicItem*)> start_create(const BasicItem& templ, ItemFields fields,
                                              std::optional<std::filesystem::path> contents);
  // Waits for the extension's answer to a call made for `what`. Without one in time, or when the
  // caller gave up, the call's progress is cancelled, the wait is logged, and *err is set to
  // -ETIMEDOUT or -EINTR.
  template <typename T>
  std::optional<T> await_answer(Pending<T>& pending, const ProgressPtr& progress, const std::string& what, int* err);
  int call_modify(const BasicItem& item, ItemFields fields, std::optional<std::filesystem::path> contents,
                  BasicItem* out);
  int call_delete(const BasicItem& item);
  int delete_path(const std::string& path, bool folder);
  int set_times(const ItemIdentifier& id, std::optional<timespec> atime, std::optional<timespec> mtime);
  int handover(Handle& handle);
  // A hand-over in two steps: `start_handover` prepares the file and, for a new file, asks the
  // extension to create it; the function it answers waits for the extension and takes its answer
  // into the table (0 or a negative errno). The caller holds the handle's m for each step and keeps
  // the handle until the second ends.
  std::function<int()> start_handover(Handle& handle);
  // `time_set`: the time a program set on the new file, which the created item is given when the
  // creation's answer says another.
  int finish_handover(Handle& handle, BasicItem item, bool pending, const std::filesystem::path& copy,
                      const std::function<int(BasicItem*)>& created, std::optional<timespec> time_set);
  // Makes the handle's staging file its own again before it is changed, when a hand-over left it
  // shared. Caller holds the handle's staging_m.
  int writable_staging(Handle& handle);
  // A change to a new file other than writing on ends its growth in place: the handle goes on in
  // a copy of its own, and the name the extension was told goes. Caller holds staging_m.
  int stop_growing(Handle& handle);
  // Tells the extension of the new file the handle writes on, under a name of its own for this
  // very file (`announced`, kept until release).
  void announce_growing(Handle& handle);
  // Keeps what a handle wrote that the extension has not taken (its staging file moves into the
  // store) and marks the item's node with it; false when the item is gone. Caller holds table_m_.
  bool keep_unsent_locked(Handle& handle);
  // A new file closed in a folder where the extension has taken new files before is answered at
  // once: what was written becomes the placeholder's kept change (in the kept folder and its
  // manifest before the close answers, so it outlives the host), and the creation goes to the
  // extension in the background, in the order the files were closed (see `send_new_files`). False
  // when the handle is handed over as before. Caller holds the handle's m.
  bool queue_new_file(Handle& handle);
  // Hands the queued new files over, one at a time; `stopping`: for a stop, which ends at the
  // first the extension cannot take (and takes the files still open too).
  void send_new_files(bool stopping = false);
  // Queues a new file for the sender (and starts it when it is idle); caller holds table_m_.
  // True when the caller starts the sender (start_sender) once the lock is released.
  bool enqueue_new_file_locked(const ItemIdentifier& id);
  void start_sender();
  // Resolves a path, waiting first while the new file there is being handed over in the
  // background (its identity changes when the extension takes it).
  int resolve_settled(const std::string& path, ItemIdentifier* out);
  // Waits while the item is being handed over in the background; caller holds table_m_ in `lock`.
  void wait_sent_locked(std::unique_lock<std::mutex>& lock, const ItemIdentifier& id);
  // Hands kept changes to the extension again, `delay` after the last try, until it takes them.
  void schedule_retry(std::chrono::milliseconds delay);
  void retry_unsent(std::chrono::milliseconds delay);
  // Kept changes outlive the host: their files stay in the store's "kept" folder, and a manifest
  // there names each with the item it changes. `save_kept_locked` writes the manifest anew (at once,
  // replacing the old one whole) when what is kept changed; caller holds table_m_. `restore_kept`
  // takes an earlier run's kept changes back into the table, drops whatever else that folder holds,
  // and sends them again; called at the start, before anything is served.
  std::filesystem::path kept_folder() const { return store_ / "kept"; }
  std::filesystem::path new_kept_file_locked();
  bool save_kept_locked();  // false when the manifest could not be written
  // Between two manifests, a change made often is appended to a journal beside it instead (one
  // record a change, no rewrite), and the restore reads it over the manifest. `journal_kept_locked`
  // records a new file kept (false when the record could not be written: then it is not on record);
  // `journal_kept_gone_locked` records that a kept file was taken or went. Both fold the journal
  // into a new manifest once it has grown. Callers hold table_m_.
  bool journal_kept_locked(const Node& node);
  void journal_kept_gone_locked(const std::filesystem::path& file);
  bool append_kept_locked(const std::string& record);
  void compact_kept_locked();
  // Folds the journal into the manifest in the background a little later (once for all the
  // records written meanwhile).
  void schedule_compaction_locked();
  std::string kept_entry_locked(const Node& node) const;  // the manifest's entry (JSON) for a kept change
  std::filesystem::path kept_journal(std::uint64_t generation) const;
  void restore_kept();
  // Links the restored items that wait for `folder` to be in the table; caller holds table_m_.
  void link_waiting_locked(const ItemIdentifier& folder);
  void run_changes(const ItemIdentifier& container);
  std::optional<SyncAnchor> current_anchor(Enumerator& enumerator, const ItemIdentifier& container);

  // Takes the domain's top item as the extension describes it now; kept as it was when the
  // extension cannot say.
  void refresh_root();

  // Table updates; callers hold table_m_.
  void upsert_locked(BasicItem item);
  // Takes an item the extension described in answer to a request made at `asked` (a listing, a
  // pass's changes, a look-up): the item as it was then. An item the host changed itself since
  // keeps what the answer to that change said; false when it was left so.
  bool upsert_answer_locked(BasicItem item, std::chrono::steady_clock::time_point asked);
  // Takes the extension's answer to a change the host made (contents handed over, a rename, a new
  // date): the newest word on the item until the extension is asked again.
  void take_own_change_locked(BasicItem item);
  void remove_subtree_locked(const ItemIdentifier& id);
  void link_locked(const ItemIdentifier& id);
  void unlink_from_parent_locked(const ItemIdentifier& id);
  Attributes attributes_locked(const Node& node) const;
  // Counts a writable handle on an item in or out of writers_ (delta +1 or -1).
  void count_writer_locked(const ItemIdentifier& id, int delta);
  std::optional<BasicItem> item_locked(const ItemIdentifier& id) const;
  Node* node_locked(const ItemIdentifier& id) const;  // null when the table no longer has it

  Domain domain_;
  std::filesystem::path mount_point_;
  std::filesystem::path store_;
  std::shared_ptr<ReplicatedExtension> extension_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds attribute_ttl_;
  std::chrono::milliseconds listing_ttl_;
  std::chrono::milliseconds listed_attribute_ttl_;
  int page_size_;
  std::shared_ptr<DispatchQueue> changes_;
  std::shared_ptr<DispatchQueue> retries_;
  std::mutex retry_run_m_;  // held while kept changes are being sent again; stop() waits for it
  bool retry_scheduled_ = false;  // guarded by table_m_
  // Guarded by table_m_: the manifest as last written, the number of the next kept file, and the
  // restored items whose folder the table does not hold yet.
  std::string kept_saved_;
  std::uint64_t next_kept_ = 1;
  std::set<ItemIdentifier> kept_waiting_;
  // Guarded by table_m_: the number of the manifest last written (its journal's too), the
  // journal's open descriptor and size, and whether a failed record could not be cut off it (no
  // record is added to it then until the next manifest).
  std::uint64_t kept_generation_ = 0;
  int journal_fd_ = -1;
  std::uint64_t journal_bytes_ = 0;
  bool journal_broken_ = true;  // until the first manifest of this run names the journal
  bool compaction_scheduled_ = false;
  // New files waiting to be handed over in the background, the one being handed over, and the
  // folders where the extension has taken a new file (where later ones need not wait for it);
  // guarded by table_m_.
  std::deque<ItemIdentifier> new_files_;
  std::set<ItemIdentifier> sending_;
  std::condition_variable sending_cv_;
  std::set<ItemIdentifier> creating_in_;
  // New files the sender left while a program still had them open for writing: what it writes
  // next goes with the creation, so each goes once, when its last writer closes.
  std::set<ItemIdentifier> held_open_;
  bool sender_scheduled_ = false;
  std::atomic<bool> stopped_{false};
  std::function<bool()> interrupt_check_;

  mutable std::mutex table_m_;
  std::map<ItemIdentifier, std::unique_ptr<Node>> nodes_;
  std::map<std::uint64_t, std::shared_ptr<Handle>> handles_;
  // How many handles in handles_ write on each item: only those items' attributes come from the
  // writers' local copies, so a listing looks at no file for the others.
  std::map<ItemIdentifier, int> writers_;
  std::uint64_t next_handle_ = 1;
  std::uint64_t next_pending_ = 1;
  bool connected_ = true;
  std::string disconnect_reason_;
  // Where each container's changes were last read up to; a container without one starts from
  // the extension's current anchor.
  std::map<ItemIdentifier, SyncAnchor> anchors_;
  // Folders listed since the last working-set pass: their own changes are read after the next
  // one, as a file manager reads the changes of the folders it shows.
  std::set<ItemIdentifier> listed_since_pass_;
  // The enumerator that listed each of those folders: its changes are read on it, as a file manager
  // reads them on the enumerator of the folder it shows. A new enumerator would count as the folder
  // being looked at again, and the next pass would list it once more.
  std::map<ItemIdentifier, std::shared_ptr<Enumerator>> listing_enumerators_;
  // Working-set passes running now. While one runs, the top folder's listing is served from the
  // table: the extension may be reading the mount's top level for that very pass.
  std::atomic<int> working_set_passes_{0};

  std::mutex fetch_m_;  // guards downloads_ and every Download's state; never held with table_m_
  std::condition_variable fetch_cv_;
  std::map<ItemIdentifier, std::shared_ptr<Download>> downloads_;  // running ones, by item

  std::mutex signal_m_;  // guards the counters below
  std::condition_variable signal_cv_;
  std::uint64_t signals_queued_ = 0, signals_done_ = 0;
};

class Host : public ManagerBackend, public std::enable_shared_from_this<Host> {
 public:
  // Loads the plug-in; throws std::runtime_error when it cannot be loaded.
  static std::shared_ptr<Host> create(HostOptions options);
  ~Host() override;

  // Called after a domain starts (to mount it) and before it stops (to unmount it). A failing
  // mount leaves the domain registered and served to the manager.
  std::function<std::optional<std::string>(const std::shared_ptr<DomainHost>&)> on_domain_started;
  std::function<void(const std::shared_ptr<DomainHost>&)> on_domain_stopping;

  // Starts every domain of the state file.
  void start();
  // Stops every domain (the state file keeps them).
  void stop();
  std::shared_ptr<DomainHost> domain(const DomainIdentifier& id);
  std::vector<std::shared_ptr<DomainHost>> running_domains();

  std::optional<Error> add_domain(const Domain& domain) override;
  std::optional<Error> remove_domain(const DomainIdentifier& domain) override;
  Result<std::vector<Domain>> domains() override;
  std::optional<Error> disconnect(const DomainIdentifier& domain, const std::string& reason,
                                  DisconnectionOptions options) override;
  std::optional<Error> reconnect(const DomainIdentifier& domain) override;
  Result<std::filesystem::path> temporary_directory(const DomainIdentifier& domain) override;
  Result<std::filesystem::path> user_visible_url(const DomainIdentifier& domain, const ItemIdentifier& item) override;
  std::optional<Error> signal_enumerator(const DomainIdentifier& domain, const ItemIdentifier& container) override;
  std::optional<Error> signal_error_resolved(const DomainIdentifier& domain, const Error& error) override;
  Result<std::pair<ItemIdentifier, DomainIdentifier>> identifier_for_user_visible_file(
      const std::filesystem::path& path) override;
  Result<std::vector<std::pair<std::string, int>>> services(const std::filesystem::path& path) override;
  Result<std::vector<std::filesystem::path>> folder_entries(const std::filesystem::path& folder) override;

 private:
  explicit Host(HostOptions options);
  std::optional<Error> start_domain(const Domain& domain);
  void save_locked();
  std::shared_ptr<DomainHost> domain_for_path(const std::filesystem::path& path, std::string* relative);

  HostOptions options_;
  PluginEntry entry_ = nullptr;
  std::mutex m_;  // guards registered_ and running_; taken before any DomainHost lock
  std::vector<Domain> registered_;
  std::map<DomainIdentifier, std::shared_ptr<DomainHost>> running_;
};

}  // namespace fm::fileprovider
